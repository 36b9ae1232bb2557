// DMA handle type: handles carry a pointer to one; the system starts no transfer.
#ifndef STM32F1XX_HAL_DMA_H
#define STM32F1XX_HAL_DMA_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __DMA_HandleTypeDef DMA_HandleTypeDef;

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_DMA_H
