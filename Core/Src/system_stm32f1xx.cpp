// System module: the reset-time hook, the core clock in Hz and the prescaler shift tables.
#include "stm32f1xx.h"

extern "C" {

// The core starts on the internal 8 MHz RC oscillator; the clock set-up in main updates this.
uint32_t SystemCoreClock = 8000000U;

const uint8_t AHBPrescTable[16U] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
const uint8_t APBPrescTable[8U] = {0, 0, 0, 0, 1, 2, 3, 4};

// Nothing to do before RAM is set up: the vector table stays at the start of flash and the clocks are set
// from main.
void SystemInit(void) {}

}  // extern "C"
