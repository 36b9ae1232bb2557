// Application: brightness mapping, bring-up sequence and the control loop that turns the knob into five LEDs.
#include "main.h"

extern "C" {
ADC_HandleTypeDef hadc1;
TIM_HandleTypeDef htim1;
TIM_HandleTypeDef htim3;
UART_HandleTypeDef huart2;
}

namespace {

// LED bindings. On TIM1 the channel numbers do not follow the LED numbers.
TIM_HandleTypeDef *const LED0_TIM_HANDLE = &htim3;
constexpr uint32_t LED0_TIM_CHANNEL = TIM_CHANNEL_1;
TIM_HandleTypeDef *const LED1_TIM_HANDLE = &htim3;
constexpr uint32_t LED1_TIM_CHANNEL = TIM_CHANNEL_2;
TIM_HandleTypeDef *const LED2_TIM_HANDLE = &htim1;
constexpr uint32_t LED2_TIM_CHANNEL = TIM_CHANNEL_2;
TIM_HandleTypeDef *const LED3_TIM_HANDLE = &htim1;
constexpr uint32_t LED3_TIM_CHANNEL = TIM_CHANNEL_1;
TIM_HandleTypeDef *const LED4_TIM_HANDLE = &htim1;
constexpr uint32_t LED4_TIM_CHANNEL = TIM_CHANNEL_3;

constexpr uint16_t ADC_MIN_VALUE = 0;
constexpr uint16_t ADC_MAX_VALUE = 4095;
constexpr uint16_t PWM_MIN_VALUE = 0;
constexpr uint16_t PWM_MAX_VALUE = 255;

// LED2 peaks at mid-travel: a rising half below the midpoint, a falling half from it.
constexpr uint16_t LED2_MID_VALUE = 2048;
constexpr uint16_t LED2_LOW_VALUE = 40;
constexpr uint16_t LED2_HIGH_VALUE = 60;
constexpr uint16_t LED13_LOW_VALUE = 10;
constexpr uint16_t LED13_HIGH_VALUE = 130;

constexpr uint32_t ADC_POLL_TIMEOUT_MS = 20;

constexpr uint32_t magnitude(int32_t value) {
    return value < 0 ? 0U - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
}

}  // namespace

// Bring-up routines: private to this module, each kept out of line so it stays a symbol of its own.
extern "C" {
#define MX_ROUTINE static __attribute__((noinline))
MX_ROUTINE void MX_GPIO_Init(void);
MX_ROUTINE void MX_USART2_UART_Init(void);
MX_ROUTINE void MX_ADC1_Init(void);
MX_ROUTINE void MX_TIM1_Init(void);
MX_ROUTINE void MX_TIM3_Init(void);
}

// Linear map of input from inMin..inMax onto outMin..outMax, truncating toward zero, without clamping; the
// result wraps modulo 65536 and an empty input span gives outMin.
// |offset| * |output span| never exceeds 65535 * 65535 < 2^32, so the product's magnitude is exact in unsigned
// 32-bit arithmetic. Products beyond the signed 32-bit range therefore get the exact truncated quotient too,
// where signed arithmetic would overflow. Kept out of line: one function, called five times per pass.
extern "C" __attribute__((noinline)) uint16_t mapValue(uint16_t input, uint16_t inMin, uint16_t inMax, uint16_t outMin,
                                                       uint16_t outMax) {
    const int32_t offset = static_cast<int32_t>(input) - inMin;
    const int32_t outSpan = static_cast<int32_t>(outMax) - outMin;
    const int32_t inSpan = static_cast<int32_t>(inMax) - inMin;
    if (inSpan == 0) {
        return outMin;
    }
    const uint32_t quotientMagnitude = magnitude(offset) * magnitude(outSpan) / magnitude(inSpan);
    const bool negative = ((offset < 0) != (outSpan < 0)) != (inSpan < 0);
    const uint32_t quotient = negative ? 0U - quotientMagnitude : quotientMagnitude;
    return static_cast<uint16_t>(quotient + outMin);
}

int main(void) {
    HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_USART2_UART_Init();
    MX_ADC1_Init();
    MX_TIM1_Init();
    MX_TIM3_Init();

    HAL_TIM_PWM_Start(LED0_TIM_HANDLE, LED0_TIM_CHANNEL);
    HAL_TIM_PWM_Start(LED1_TIM_HANDLE, LED1_TIM_CHANNEL);
    HAL_TIM_PWM_Start(LED2_TIM_HANDLE, LED2_TIM_CHANNEL);
    HAL_TIM_PWM_Start(LED3_TIM_HANDLE, LED3_TIM_CHANNEL);
    HAL_TIM_PWM_Start(LED4_TIM_HANDLE, LED4_TIM_CHANNEL);

    uint16_t adcValue = 0;
    while (1) {
        // A failed start or a conversion that never ends leaves the previous sample in DR: the pass goes on.
        HAL_ADC_Start(&hadc1);
        HAL_ADC_PollForConversion(&hadc1, ADC_POLL_TIMEOUT_MS);
        adcValue = static_cast<uint16_t>(HAL_ADC_GetValue(&hadc1));

        const uint16_t brightnessLed0 = mapValue(adcValue, ADC_MIN_VALUE, ADC_MAX_VALUE, PWM_MIN_VALUE, PWM_MAX_VALUE);
        const uint16_t brightnessLed1 =
            mapValue(adcValue, ADC_MIN_VALUE, ADC_MAX_VALUE, LED13_LOW_VALUE, LED13_HIGH_VALUE);
        const uint16_t brightnessLed3 =
            mapValue(adcValue, ADC_MIN_VALUE, ADC_MAX_VALUE, LED13_HIGH_VALUE, LED13_LOW_VALUE);
        const uint16_t brightnessLed4 = mapValue(adcValue, ADC_MIN_VALUE, ADC_MAX_VALUE, PWM_MAX_VALUE, PWM_MIN_VALUE);
        const uint16_t brightnessLed2 =
            adcValue < LED2_MID_VALUE
                ? mapValue(adcValue, ADC_MIN_VALUE, LED2_MID_VALUE - 1, LED2_LOW_VALUE, LED2_HIGH_VALUE)
                : mapValue(adcValue, LED2_MID_VALUE, ADC_MAX_VALUE, LED2_HIGH_VALUE, LED2_LOW_VALUE);

        __HAL_TIM_SET_COMPARE(LED0_TIM_HANDLE, LED0_TIM_CHANNEL, brightnessLed0);
        __HAL_TIM_SET_COMPARE(LED1_TIM_HANDLE, LED1_TIM_CHANNEL, brightnessLed1);
        __HAL_TIM_SET_COMPARE(LED2_TIM_HANDLE, LED2_TIM_CHANNEL, brightnessLed2);
        __HAL_TIM_SET_COMPARE(LED3_TIM_HANDLE, LED3_TIM_CHANNEL, brightnessLed3);
        __HAL_TIM_SET_COMPARE(LED4_TIM_HANDLE, LED4_TIM_CHANNEL, brightnessLed4);

        HAL_Delay(1);
    }
}

// HSI / 2 x 2 = 8 MHz through the PLL; APB1 4 MHz, APB2 8 MHz, ADC 4 MHz, zero flash wait states.
// Every field of every set-up record is written, so none keeps stack garbage.
extern "C" void SystemClock_Config(void) {
    RCC_OscInitTypeDef RCC_OscInitStruct;
    RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSI;
    RCC_OscInitStruct.HSEState = RCC_HSE_OFF;
    RCC_OscInitStruct.HSEPredivValue = RCC_HSE_PREDIV_DIV1;
    RCC_OscInitStruct.LSEState = RCC_LSE_OFF;
    RCC_OscInitStruct.HSIState = RCC_HSI_ON;
    RCC_OscInitStruct.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
    RCC_OscInitStruct.LSIState = RCC_LSI_OFF;
    RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
    RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSI_DIV2;
    RCC_OscInitStruct.PLL.PLLMUL = RCC_PLL_MUL2;
    if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
        Error_Handler();
    }

    RCC_ClkInitTypeDef RCC_ClkInitStruct;

    RCC_ClkInitStruct.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;

    RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;

    RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;

    RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV2;

    RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
    if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_0) != HAL_OK) {
        Error_Handler();
    }

    RCC_PeriphCLKInitTypeDef PeriphClkInit;

    PeriphClkInit.PeriphClockSelection = RCC_PERIPHCLK_ADC;

    PeriphClkInit.RTCClockSelection = RCC_RTCCLKSOURCE_NO_CLK;

    PeriphClkInit.AdcClockSelection = RCC_ADCPCLK2_DIV2;

    PeriphClkInit.UsbClockSelection = 0;
    if (HAL_RCCEx_PeriphCLKConfig(&PeriphClkInit) != HAL_OK) {
        Error_Handler();
    }
}

extern "C" {

static void MX_ADC1_Init(void) {
    hadc1.Instance = ADC1;
    hadc1.Init.ScanConvMode = ADC_SCAN_DISABLE;
    hadc1.Init.ContinuousConvMode = DISABLE;
    hadc1.Init.DiscontinuousConvMode = DISABLE;
    hadc1.Init.ExternalTrigConv = ADC_SOFTWARE_START;
    hadc1.Init.DataAlign = ADC_DATAALIGN_RIGHT;
    hadc1.Init.NbrOfConversion = 1;
    if (HAL_ADC_Init(&hadc1) != HAL_OK) {
        Error_Handler();
    }

    ADC_ChannelConfTypeDef sConfig;

    sConfig.Channel = ADC_CHANNEL_0;

    sConfig.Rank = ADC_REGULAR_RANK_1;

    sConfig.SamplingTime = ADC_SAMPLETIME_13CYCLES_5;
    if (HAL_ADC_ConfigChannel(&hadc1, &sConfig) != HAL_OK) {
        Error_Handler();
    }
}

// The steps both PWM timers share: time base, master mode, then channels 1 up to lastChannel from one record.
// 8 MHz timer clock, 256 counts per period: 31.25 kHz PWM; duty = compare / 256. The fields that only TIM1
// has (repetition counter, complementary outputs, idle states) are 0 for both; TIM3 ignores them.
static __attribute__((noinline)) void initPwmTimer(TIM_HandleTypeDef *htim, TIM_TypeDef *instance,
                                                   uint32_t lastChannel) {
    htim->Instance = instance;
    htim->Init.Prescaler = 0;
    htim->Init.CounterMode = TIM_COUNTERMODE_UP;
    htim->Init.Period = PWM_MAX_VALUE;
    htim->Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
    htim->Init.RepetitionCounter = 0;
    htim->Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
    if (HAL_TIM_PWM_Init(htim) != HAL_OK) {
        Error_Handler();
    }

    TIM_MasterConfigTypeDef sMasterConfig;
    sMasterConfig.MasterOutputTrigger = TIM_TRGO_RESET;
    sMasterConfig.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
    if (HAL_TIMEx_MasterConfigSynchronization(htim, &sMasterConfig) != HAL_OK) {
        Error_Handler();
    }

    TIM_OC_InitTypeDef sConfigOC;
    sConfigOC.OCMode = TIM_OCMODE_PWM1;
    sConfigOC.Pulse = 0;
    sConfigOC.OCPolarity = TIM_OCPOLARITY_HIGH;
    sConfigOC.OCNPolarity = TIM_OCNPOLARITY_HIGH;
    sConfigOC.OCFastMode = TIM_OCFAST_DISABLE;
    sConfigOC.OCIdleState = TIM_OCIDLESTATE_RESET;
    sConfigOC.OCNIdleState = TIM_OCNIDLESTATE_RESET;
    for (uint32_t channel = TIM_CHANNEL_1; channel <= lastChannel; channel += TIM_CHANNEL_2) {
        if (HAL_TIM_PWM_ConfigChannel(htim, &sConfigOC, channel) != HAL_OK) {
            Error_Handler();
        }
    }
}

static void MX_TIM1_Init(void) {
    initPwmTimer(&htim1, TIM1, TIM_CHANNEL_3);

    TIM_BreakDeadTimeConfigTypeDef sBreakDeadTimeConfig;
    sBreakDeadTimeConfig.OffStateRunMode = TIM_OSSR_DISABLE;
    sBreakDeadTimeConfig.OffStateIDLEMode = TIM_OSSI_DISABLE;
    sBreakDeadTimeConfig.LockLevel = TIM_LOCKLEVEL_OFF;
    sBreakDeadTimeConfig.DeadTime = 0;
    sBreakDeadTimeConfig.BreakState = TIM_BREAK_DISABLE;
    sBreakDeadTimeConfig.BreakPolarity = TIM_BREAKPOLARITY_HIGH;
    sBreakDeadTimeConfig.BreakFilter = 0;
    sBreakDeadTimeConfig.AutomaticOutput = TIM_AUTOMATICOUTPUT_DISABLE;
    if (HAL_TIMEx_ConfigBreakDeadTime(&htim1, &sBreakDeadTimeConfig) != HAL_OK) {
        Error_Handler();
    }

    HAL_TIM_MspPostInit(&htim1);
}

static void MX_TIM3_Init(void) {
    initPwmTimer(&htim3, TIM3, TIM_CHANNEL_2);
    HAL_TIM_MspPostInit(&htim3);
}

// 115200 baud 8N1, no flow control; enabled but never used.
static void MX_USART2_UART_Init(void) {
    huart2.Instance = USART2;
    huart2.Init.BaudRate = 115200;
    huart2.Init.WordLength = UART_WORDLENGTH_8B;
    huart2.Init.StopBits = UART_STOPBITS_1;
    huart2.Init.Parity = UART_PARITY_NONE;
    huart2.Init.Mode = UART_MODE_TX_RX;
    huart2.Init.HwFlowCtl = UART_HWCONTROL_NONE;
    huart2.Init.OverSampling = UART_OVERSAMPLING_16;
    if (HAL_UART_Init(&huart2) != HAL_OK) {
        Error_Handler();
    }
}

// LD2 (PA5) held low; B1 (PC13) raises EXTI line 13 on its rising edge.
static void MX_GPIO_Init(void) {
    __HAL_RCC_GPIOC_CLK_ENABLE();
    __HAL_RCC_GPIOD_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    __HAL_RCC_GPIOB_CLK_ENABLE();

    // Level first, so PA5 drives low from the instant it becomes an output.
    HAL_GPIO_WritePin(LD2_GPIO_Port, LD2_Pin, GPIO_PIN_RESET);

    // One record, filled twice; the button's speed stays zero (an input ignores it).
    GPIO_InitTypeDef GPIO_InitStruct;
    GPIO_InitStruct.Pin = B1_Pin;
    GPIO_InitStruct.Mode = GPIO_MODE_IT_RISING;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = 0;
    HAL_GPIO_Init(B1_GPIO_Port, &GPIO_InitStruct);

    GPIO_InitStruct.Pin = LD2_Pin;
    GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
    GPIO_InitStruct.Pull = GPIO_NOPULL;
    GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
    HAL_GPIO_Init(LD2_GPIO_Port, &GPIO_InitStruct);

    HAL_NVIC_SetPriority(EXTI15_10_IRQn, 0, 0);
    HAL_NVIC_EnableIRQ(EXTI15_10_IRQn);
}

}  // extern "C"

// Fatal error trap: mask every configurable interrupt and stay here; a debugger can still attach.
extern "C" void Error_Handler(void) {
    __disable_irq();
    for (;;) {
        __COMPILER_BARRIER();
    }
}
