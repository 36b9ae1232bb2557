// STM32F103RB device layer: interrupt numbers, register blocks at their addresses, bit constants.
#ifndef STM32F103XB_H
#define STM32F103XB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Lays typed, volatile structs over the peripheral registers, so that code reaches hardware as
// ordinary fields, such as TIM1->CCR1. Each address is a sum: peripheral base, bus offset, block
// offset, then the field's place in its struct. Bit constants name positions inside those words,
// and the helper macros at the end combine the two. The core settings and the interrupt
// enumeration must stay ahead of core_cm3.h, which reads them while it is being compiled.
#define __CM3_REV 0x0100U
#define __MPU_PRESENT 0U
// Four implemented bits give 16 priority levels, 0 to 15, kept in the upper half of each priority
// byte: level 1 is stored as 0x10.
#define __NVIC_PRIO_BITS 4U
#define __Vendor_SysTickConfig 0U

// Negative values are core exceptions and the rest are NVIC lines. Adding 16 gives the vector
// table index: SysTick is 15, EXTI15_10 is 56.
typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    WWDG_IRQn = 0,
    PVD_IRQn = 1,
    TAMPER_IRQn = 2,
    RTC_IRQn = 3,
    FLASH_IRQn = 4,
    RCC_IRQn = 5,
    EXTI0_IRQn = 6,
    EXTI1_IRQn = 7,
    EXTI2_IRQn = 8,
    EXTI3_IRQn = 9,
    EXTI4_IRQn = 10,
    DMA1_Channel1_IRQn = 11,
    DMA1_Channel2_IRQn = 12,
    DMA1_Channel3_IRQn = 13,
    DMA1_Channel4_IRQn = 14,
    DMA1_Channel5_IRQn = 15,
    DMA1_Channel6_IRQn = 16,
    DMA1_Channel7_IRQn = 17,
    ADC1_2_IRQn = 18,
    USB_HP_CAN1_TX_IRQn = 19,
    USB_LP_CAN1_RX0_IRQn = 20,
    CAN1_RX1_IRQn = 21,
    CAN1_SCE_IRQn = 22,
    EXTI9_5_IRQn = 23,
    TIM1_BRK_IRQn = 24,
    TIM1_UP_IRQn = 25,
    TIM1_TRG_COM_IRQn = 26,
    TIM1_CC_IRQn = 27,
    TIM2_IRQn = 28,
    TIM3_IRQn = 29,
    TIM4_IRQn = 30,
    I2C1_EV_IRQn = 31,
    I2C1_ER_IRQn = 32,
    I2C2_EV_IRQn = 33,
    I2C2_ER_IRQn = 34,
    SPI1_IRQn = 35,
    SPI2_IRQn = 36,
    USART1_IRQn = 37,
    USART2_IRQn = 38,
    USART3_IRQn = 39,
    // One request serves six lines, so a handler has to test the pending bits. The NVIC enable bit
    // for 40 is bit 8 of word 1, as 40 = 32 + 8.
    EXTI15_10_IRQn = 40,
    RTC_Alarm_IRQn = 41,
    USBWakeUp_IRQn = 42,
} IRQn_Type;

#ifdef __cplusplus
}
#endif

#include "core_cm3.h"
#include "system_stm32f1xx.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- register blocks ----

typedef struct {
    // Field order is the hardware layout, four bytes apiece. Inserting or reordering a field
    // silently redirects every later access.
    __IO uint32_t CR;
    __IO uint32_t CFGR;
    __IO uint32_t CIR;
    __IO uint32_t APB2RSTR;
    __IO uint32_t APB1RSTR;
    __IO uint32_t AHBENR;
    __IO uint32_t APB2ENR;
    __IO uint32_t APB1ENR;
    __IO uint32_t BDCR;
    __IO uint32_t CSR;
} RCC_TypeDef;

// Just the first register is declared; at offset 0 it needs no padding.
typedef struct {
    __IO uint32_t ACR;
} FLASH_TypeDef;

typedef struct {
    // Each pin has four configuration bits: CRL covers pins 0 to 7, CRH pins 8 to 15. Pin 13
    // starts at bit (13 - 8) * 4 = 20 of CRH.
    __IO uint32_t CRL;
    __IO uint32_t CRH;
    __IO uint32_t IDR;
    __IO uint32_t ODR;
    // Ones in the low half set pins, ones in the high half reset them, and zeros change nothing. A
    // single write therefore cannot disturb other pins, unlike a read-modify-write of ODR.
    __IO uint32_t BSRR;
    __IO uint32_t BRR;
    __IO uint32_t LCKR;
} GPIO_TypeDef;

typedef struct {
    __IO uint32_t EVCR;
    __IO uint32_t MAPR;
    __IO uint32_t EXTICR[4];
} AFIO_TypeDef;

typedef struct {
    __IO uint32_t IMR;
    __IO uint32_t EMR;
    __IO uint32_t RTSR;
    __IO uint32_t FTSR;
    __IO uint32_t SWIER;
    // Pending bits are cleared by writing 1. Assign the bare mask; SET_BIT would write back and
    // clear the other pending lines too.
    __IO uint32_t PR;
} EXTI_TypeDef;

typedef struct {
    __IO uint32_t SR;
    __IO uint32_t CR1;
    __IO uint32_t CR2;
    __IO uint32_t SMPR1;
    // Holds the sampling times of channels 0 to 9, three bits each; SMPR1 holds those from channel
    // 10 up.
    __IO uint32_t SMPR2;
    __IO uint32_t JOFR1;
    __IO uint32_t JOFR2;
    __IO uint32_t JOFR3;
    __IO uint32_t JOFR4;
    __IO uint32_t HTR;
    __IO uint32_t LTR;
    __IO uint32_t SQR1;
    __IO uint32_t SQR2;
    // The sequence runs backwards through the registers: ranks 1 to 6 are here, while SQR1 holds
    // the last ranks and the length.
    __IO uint32_t SQR3;
    __IO uint32_t JSQR;
    __IO uint32_t JDR1;
    __IO uint32_t JDR2;
    __IO uint32_t JDR3;
    __IO uint32_t JDR4;
    // Reading the result also clears EOC.
    __IO uint32_t DR;
} ADC_TypeDef;

// One layout serves both timers. RCR and BDTR have no function on TIM3, but must remain so that
// the later offsets hold.
typedef struct {
    __IO uint32_t CR1;
    __IO uint32_t CR2;
    __IO uint32_t SMCR;
    __IO uint32_t DIER;
    __IO uint32_t SR;
    __IO uint32_t EGR;
    __IO uint32_t CCMR1;
    __IO uint32_t CCMR2;
    __IO uint32_t CCER;
    __IO uint32_t CNT;
    __IO uint32_t PSC;
    __IO uint32_t ARR;
    __IO uint32_t RCR;
    // CCR1 to CCR4 must stay adjacent: the HAL channel constants 0, 4, 8 and 12 are used as byte
    // offsets from CCR1.
    __IO uint32_t CCR1;
    __IO uint32_t CCR2;
    __IO uint32_t CCR3;
    __IO uint32_t CCR4;
    __IO uint32_t BDTR;
    __IO uint32_t DCR;
    __IO uint32_t DMAR;
} TIM_TypeDef;

typedef struct {
    __IO uint32_t SR;
    __IO uint32_t DR;
    // Holds the clock divisor in sixteenths. With a 4 MHz bus and 115200 baud, 34.7 rounds to 35
    // (0x23), giving about 114286 baud.
    __IO uint32_t BRR;
    __IO uint32_t CR1;
    __IO uint32_t CR2;
    __IO uint32_t CR3;
    __IO uint32_t GTPR;
} USART_TypeDef;

typedef struct {
    __IO uint32_t CR;
    __IO uint32_t CSR;
} PWR_TypeDef;

#ifdef __cplusplus
// These checks stop a C++ build when a field moves. APB2ENR is the seventh word, so 6 * 4 = 0x18;
// a C build skips them.
static_assert(__builtin_offsetof(RCC_TypeDef, APB2ENR) == 0x18, "RCC APB2ENR offset");
static_assert(__builtin_offsetof(RCC_TypeDef, CSR) == 0x24, "RCC CSR offset");
static_assert(__builtin_offsetof(GPIO_TypeDef, BSRR) == 0x10, "GPIO BSRR offset");
static_assert(__builtin_offsetof(GPIO_TypeDef, LCKR) == 0x18, "GPIO LCKR offset");
static_assert(__builtin_offsetof(AFIO_TypeDef, EXTICR) == 0x08, "AFIO EXTICR1 offset");
static_assert(__builtin_offsetof(EXTI_TypeDef, PR) == 0x14, "EXTI PR offset");
static_assert(__builtin_offsetof(ADC_TypeDef, SMPR2) == 0x10, "ADC SMPR2 offset");
static_assert(__builtin_offsetof(ADC_TypeDef, HTR) == 0x24, "ADC HTR offset");
static_assert(__builtin_offsetof(ADC_TypeDef, SQR1) == 0x2C, "ADC SQR1 offset");
static_assert(__builtin_offsetof(ADC_TypeDef, SQR3) == 0x34, "ADC SQR3 offset");
static_assert(__builtin_offsetof(ADC_TypeDef, DR) == 0x4C, "ADC DR offset");
static_assert(__builtin_offsetof(TIM_TypeDef, CCMR1) == 0x18, "TIM CCMR1 offset");
static_assert(__builtin_offsetof(TIM_TypeDef, CCER) == 0x20, "TIM CCER offset");
static_assert(__builtin_offsetof(TIM_TypeDef, RCR) == 0x30, "TIM RCR offset");
static_assert(__builtin_offsetof(TIM_TypeDef, CCR1) == 0x34, "TIM CCR1 offset");
static_assert(__builtin_offsetof(TIM_TypeDef, BDTR) == 0x44, "TIM BDTR offset");
static_assert(__builtin_offsetof(TIM_TypeDef, DMAR) == 0x4C, "TIM DMAR offset");
static_assert(__builtin_offsetof(USART_TypeDef, BRR) == 0x08, "USART BRR offset");
static_assert(__builtin_offsetof(USART_TypeDef, GTPR) == 0x18, "USART GTPR offset");
#endif

// ---- memory map ----

#define FLASH_BASE 0x08000000UL
// Last byte, inclusive: 0x0801FFFF - 0x08000000 + 1 is 128 KiB.
#define FLASH_BANK1_END 0x0801FFFFUL
#define SRAM_BASE 0x20000000UL
#define PERIPH_BASE 0x40000000UL

#define APB1PERIPH_BASE PERIPH_BASE
#define APB2PERIPH_BASE (PERIPH_BASE + 0x00010000UL)
#define AHBPERIPH_BASE (PERIPH_BASE + 0x00020000UL)

// Resolves to 0x40000400, whereas TIM1 lies on the other bus at 0x40012C00, so their clock enables
// are in different registers.
#define TIM3_BASE (APB1PERIPH_BASE + 0x00000400UL)
#define USART2_BASE (APB1PERIPH_BASE + 0x00004400UL)
#define PWR_BASE (APB1PERIPH_BASE + 0x00007000UL)
#define AFIO_BASE (APB2PERIPH_BASE + 0x00000000UL)
#define EXTI_BASE (APB2PERIPH_BASE + 0x00000400UL)
#define GPIOA_BASE (APB2PERIPH_BASE + 0x00000800UL)
#define GPIOB_BASE (APB2PERIPH_BASE + 0x00000C00UL)
#define GPIOC_BASE (APB2PERIPH_BASE + 0x00001000UL)
#define GPIOD_BASE (APB2PERIPH_BASE + 0x00001400UL)
#define ADC1_BASE (APB2PERIPH_BASE + 0x00002400UL)
#define TIM1_BASE (APB2PERIPH_BASE + 0x00002C00UL)
#define RCC_BASE (AHBPERIPH_BASE + 0x00001000UL)
// The flash controller's registers, not the program memory at FLASH_BASE.
#define FLASH_R_BASE (AHBPERIPH_BASE + 0x00002000UL)

// Being plain address constants, these can be compared, which is how the set-up callbacks tell one
// peripheral from another.
#define TIM3 ((TIM_TypeDef *)TIM3_BASE)
#define USART2 ((USART_TypeDef *)USART2_BASE)
#define PWR ((PWR_TypeDef *)PWR_BASE)
#define AFIO ((AFIO_TypeDef *)AFIO_BASE)
#define EXTI ((EXTI_TypeDef *)EXTI_BASE)
#define GPIOA ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef *)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef *)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef *)GPIOD_BASE)
#define ADC1 ((ADC_TypeDef *)ADC1_BASE)
#define TIM1 ((TIM_TypeDef *)TIM1_BASE)
#define RCC ((RCC_TypeDef *)RCC_BASE)
#define FLASH ((FLASH_TypeDef *)FLASH_R_BASE)

// ---- RCC ----

#define RCC_CR_HSION (1UL << 0U)
// Set by hardware once the oscillator is stable; wait for it before selecting that clock.
#define RCC_CR_HSIRDY (1UL << 1U)
#define RCC_CR_HSITRIM_Pos 3U
#define RCC_CR_HSITRIM_Msk (0x1FUL << RCC_CR_HSITRIM_Pos)
#define RCC_CR_HSEON (1UL << 16U)
#define RCC_CR_HSERDY (1UL << 17U)
#define RCC_CR_PLLON (1UL << 24U)
#define RCC_CR_PLLRDY (1UL << 25U)

#define RCC_CFGR_SW_Pos 0U
#define RCC_CFGR_SW_Msk (3UL << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_HSI (0UL << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_HSE (1UL << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SW_PLL (2UL << RCC_CFGR_SW_Pos)
// SW requests a clock and SWS reports the one in use, with the same codes two bits higher. After
// requesting the PLL (2), wait until SWS reads 2 << 2 = 8.
#define RCC_CFGR_SWS_Pos 2U
#define RCC_CFGR_SWS_Msk (3UL << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_HSI (0UL << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_HSE (1UL << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_SWS_PLL (2UL << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_HPRE_Pos 4U
#define RCC_CFGR_HPRE_Msk (0xFUL << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_PPRE1_Pos 8U
#define RCC_CFGR_PPRE1_Msk (7UL << RCC_CFGR_PPRE1_Pos)
// Code 4 indexes APBPrescTable to a shift of 1, so 8 MHz becomes 4 MHz; code 7 gives a shift of 4,
// or division by 16.
#define RCC_CFGR_PPRE1_DIV2 (4UL << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE1_DIV16 (7UL << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE2_Pos 11U
#define RCC_CFGR_PPRE2_Msk (7UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_PPRE2_DIV16 (7UL << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_ADCPRE_Pos 14U
#define RCC_CFGR_ADCPRE_Msk (3UL << RCC_CFGR_ADCPRE_Pos)
#define RCC_CFGR_PLLSRC (1UL << 16U)
#define RCC_CFGR_PLLXTPRE (1UL << 17U)
// The code is the factor minus 2, so 0 means times 2.
#define RCC_CFGR_PLLMULL_Pos 18U
#define RCC_CFGR_PLLMULL_Msk (0xFUL << RCC_CFGR_PLLMULL_Pos)
#define RCC_CFGR_USBPRE (1UL << 22U)

// A peripheral ignores register writes while its clock is off, so its enable bit must be set
// before any set-up.
#define RCC_APB2ENR_AFIOEN_Pos 0U
#define RCC_APB2ENR_AFIOEN (1UL << RCC_APB2ENR_AFIOEN_Pos)
#define RCC_APB2ENR_IOPAEN_Pos 2U
#define RCC_APB2ENR_IOPAEN (1UL << RCC_APB2ENR_IOPAEN_Pos)
#define RCC_APB2ENR_IOPBEN_Pos 3U
#define RCC_APB2ENR_IOPBEN (1UL << RCC_APB2ENR_IOPBEN_Pos)
#define RCC_APB2ENR_IOPCEN_Pos 4U
#define RCC_APB2ENR_IOPCEN (1UL << RCC_APB2ENR_IOPCEN_Pos)
#define RCC_APB2ENR_IOPDEN_Pos 5U
#define RCC_APB2ENR_IOPDEN (1UL << RCC_APB2ENR_IOPDEN_Pos)
#define RCC_APB2ENR_ADC1EN_Pos 9U
#define RCC_APB2ENR_ADC1EN (1UL << RCC_APB2ENR_ADC1EN_Pos)
#define RCC_APB2ENR_TIM1EN_Pos 11U
#define RCC_APB2ENR_TIM1EN (1UL << RCC_APB2ENR_TIM1EN_Pos)
#define RCC_APB1ENR_TIM3EN_Pos 1U
#define RCC_APB1ENR_TIM3EN (1UL << RCC_APB1ENR_TIM3EN_Pos)
#define RCC_APB1ENR_USART2EN_Pos 17U
#define RCC_APB1ENR_USART2EN (1UL << RCC_APB1ENR_USART2EN_Pos)
#define RCC_APB1ENR_PWREN_Pos 28U
#define RCC_APB1ENR_PWREN (1UL << RCC_APB1ENR_PWREN_Pos)

// ---- FLASH ----

#define FLASH_ACR_LATENCY_Pos 0U
#define FLASH_ACR_LATENCY_Msk (7UL << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_PRFTBE (1UL << 4U)

// ---- AFIO ----

#define AFIO_MAPR_SWJ_CFG_Pos 24U
// This field is write-only and reads back undefined, so any later change to MAPR must supply it
// again.
#define AFIO_MAPR_SWJ_CFG_Msk (7UL << AFIO_MAPR_SWJ_CFG_Pos)
#define AFIO_MAPR_SWJ_CFG_JTAGDISABLE (2UL << AFIO_MAPR_SWJ_CFG_Pos)

// ---- ADC ----

#define ADC_SR_AWD (1UL << 0U)
#define ADC_SR_EOC (1UL << 1U)
#define ADC_SR_JEOC (1UL << 2U)
#define ADC_SR_JSTRT (1UL << 3U)
#define ADC_SR_STRT (1UL << 4U)
#define ADC_CR1_SCAN (1UL << 8U)
#define ADC_CR1_DISCEN (1UL << 11U)
#define ADC_CR1_DISCNUM_Pos 13U
#define ADC_CR1_DISCNUM_Msk (7UL << ADC_CR1_DISCNUM_Pos)
// Setting this bit from 0 powers the converter up; writing 1 again with no other change starts a
// conversion.
#define ADC_CR2_ADON (1UL << 0U)
#define ADC_CR2_CONT (1UL << 1U)
#define ADC_CR2_DMA (1UL << 8U)
#define ADC_CR2_ALIGN (1UL << 11U)
#define ADC_CR2_JEXTTRIG (1UL << 15U)
#define ADC_CR2_EXTSEL_Pos 17U
#define ADC_CR2_EXTSEL_Msk (7UL << ADC_CR2_EXTSEL_Pos)
// A software start counts as a trigger too, so SWSTART needs this bit set.
#define ADC_CR2_EXTTRIG (1UL << 20U)
#define ADC_CR2_JSWSTART (1UL << 21U)
#define ADC_CR2_SWSTART (1UL << 22U)
// Stores the number of conversions minus one: a single conversion is 0.
#define ADC_SQR1_L_Pos 20U
#define ADC_SQR1_L_Msk (0xFUL << ADC_SQR1_L_Pos)
#define ADC_SMPR_FIELD_Msk 7UL    // one channel's sampling-time field
#define ADC_SQR_FIELD_Msk 0x1FUL  // one rank's channel field

// ---- TIM ----

#define TIM_CR1_CEN (1UL << 0U)
#define TIM_CR1_DIR (1UL << 4U)
#define TIM_CR1_CMS_Msk (3UL << 5U)
#define TIM_CR1_ARPE (1UL << 7U)
#define TIM_CR1_CKD_Msk (3UL << 8U)
#define TIM_CR2_MMS_Msk (7UL << 4U)
#define TIM_CR2_OIS1 (1UL << 8U)
#define TIM_CR2_OIS1N (1UL << 9U)
#define TIM_SMCR_SMS_Msk (7UL << 0U)
#define TIM_SMCR_SMS_TRIGGER (6UL << 0U)
#define TIM_SMCR_MSM (1UL << 7U)
#define TIM_SR_UIF (1UL << 0U)
#define TIM_EGR_UG (1UL << 0U)
// These masks describe channel 1. Channel 2 uses them shifted left by 8, and channels 3 and 4
// repeat the pattern in CCMR2.
#define TIM_CCMR1_CC1S_Msk (3UL << 0U)
#define TIM_CCMR1_OC1FE (1UL << 2U)
// With preload on, a new compare value waits for the next update event, so a duty change cannot
// cut a running period short.
#define TIM_CCMR1_OC1PE (1UL << 3U)
#define TIM_CCMR1_OC1M_Msk (7UL << 4U)
// Each further channel sits four bits higher: channel 3 is enabled by bit 8.
#define TIM_CCER_CC1E (1UL << 0U)
#define TIM_CCER_CC1P (1UL << 1U)
#define TIM_CCER_CC1NE (1UL << 2U)
#define TIM_CCER_CC1NP (1UL << 3U)
#define TIM_BDTR_DTG_Msk (0xFFUL << 0U)
#define TIM_BDTR_LOCK_Msk (3UL << 8U)
#define TIM_BDTR_OSSI (1UL << 10U)
#define TIM_BDTR_OSSR (1UL << 11U)
#define TIM_BDTR_BKE (1UL << 12U)
#define TIM_BDTR_BKP (1UL << 13U)
#define TIM_BDTR_AOE (1UL << 14U)
// Master switch of TIM1's outputs: with it clear, enabled channels still do not drive their pins.
#define TIM_BDTR_MOE (1UL << 15U)

// ---- USART ----

#define USART_CR1_RE (1UL << 2U)
#define USART_CR1_TE (1UL << 3U)
#define USART_CR1_PS (1UL << 9U)
#define USART_CR1_PCE (1UL << 10U)
#define USART_CR1_M (1UL << 12U)
#define USART_CR1_UE (1UL << 13U)
#define USART_CR2_CLKEN (1UL << 11U)
#define USART_CR2_STOP_Pos 12U
#define USART_CR2_STOP_Msk (3UL << USART_CR2_STOP_Pos)
#define USART_CR2_LINEN (1UL << 14U)
#define USART_CR3_IREN (1UL << 1U)
#define USART_CR3_HDSEL (1UL << 3U)
#define USART_CR3_SCEN (1UL << 5U)
#define USART_CR3_RTSE (1UL << 8U)
#define USART_CR3_CTSE (1UL << 9U)

// ---- bit helpers ----

#define SET_BIT(REG, BIT) ((REG) = (REG) | (BIT))
// Like SET_BIT, this reads and then writes, so an interrupt changing the same register in between
// loses its update.
#define CLEAR_BIT(REG, BIT) ((REG) = (REG) & ~(BIT))
#define READ_BIT(REG, BIT) ((REG) & (BIT))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG(REG) ((REG))
// SETMASK is not limited to CLEARMASK, so a value too wide for its field spills into neighbouring
// bits. REG is evaluated twice.
#define MODIFY_REG(REG, CLEARMASK, SETMASK) WRITE_REG((REG), (((READ_REG(REG)) & (~(CLEARMASK))) | (SETMASK)))

// The fixed underlying type keeps these enumerations one byte wide wherever they are stored.
typedef enum : uint8_t { RESET = 0, SET = 1 } FlagStatus, ITStatus;
typedef enum : uint8_t { DISABLE = 0, ENABLE = 1 } FunctionalState;
// Success is zero, so a bare truth test means failure.
typedef enum : uint8_t { SUCCESS = 0, ERROR = 1 } ErrorStatus;

#ifdef __cplusplus
}
#endif

#endif  // STM32F103XB_H
