#pragma once

namespace lumidrift::sim::irq {

// The STM32F103RB's interrupt inputs of the NVIC, by position (RM0008's vector table).
inline constexpr unsigned kWwdg = 0, kPvd = 1, kTamper = 2, kRtc = 3, kFlash = 4, kRcc = 5;
inline constexpr unsigned kExti0 = 6, kExti1 = 7, kExti2 = 8, kExti3 = 9, kExti4 = 10;
inline constexpr unsigned kDma1Channel1 = 11;  // channels 1-7 at 11-17
inline constexpr unsigned kAdc1_2 = 18, kUsbHpCanTx = 19, kUsbLpCanRx0 = 20, kCanRx1 = 21, kCanSce = 22;
inline constexpr unsigned kExti9_5 = 23;
inline constexpr unsigned kTim1Brk = 24, kTim1Up = 25, kTim1TrgCom = 26, kTim1Cc = 27;
inline constexpr unsigned kTim2 = 28, kTim3 = 29, kTim4 = 30;
inline constexpr unsigned kI2c1Ev = 31, kI2c1Er = 32, kI2c2Ev = 33, kI2c2Er = 34;
inline constexpr unsigned kSpi1 = 35, kSpi2 = 36;
inline constexpr unsigned kUsart1 = 37, kUsart2 = 38, kUsart3 = 39;
inline constexpr unsigned kExti15_10 = 40, kRtcAlarm = 41, kUsbWakeup = 42;
inline constexpr unsigned kCount = 43;

}  // namespace lumidrift::sim::irq
