// Cortex-M3 core access: SysTick, NVIC and SCB register blocks and the intrinsics the system needs.
#ifndef CORE_CM3_H
#define CORE_CM3_H

#include <stdint.h>

// Volatile makes the compiler carry out each register access as written, and the added const turns
// a store to a read-only register into a compile error.
#define __I volatile const
#define __O volatile
#define __IO volatile
#define __IM volatile const
#define __OM volatile
#define __IOM volatile

#ifndef __STATIC_INLINE
#define __STATIC_INLINE static inline
#endif
#ifndef __STATIC_FORCEINLINE
#define __STATIC_FORCEINLINE __attribute__((always_inline)) static inline
#endif
#ifndef __NVIC_PRIO_BITS
#error "the device header defines __NVIC_PRIO_BITS before it includes core_cm3.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    __IOM uint32_t CTRL;
    __IOM uint32_t LOAD;
    __IOM uint32_t VAL;
    __IM uint32_t CALIB;
} SysTick_Type;

// The reserved arrays pad the register banks to their hardware offsets: 8 ISER words take 0x20
// bytes and 24 reserved words 0x60, which puts ICER at 0x80.
typedef struct {
    __IOM uint32_t ISER[8U];
    uint32_t RESERVED0[24U];
    __IOM uint32_t ICER[8U];
    uint32_t RESERVED1[24U];
    __IOM uint32_t ISPR[8U];
    uint32_t RESERVED2[24U];
    __IOM uint32_t ICPR[8U];
    uint32_t RESERVED3[24U];
    __IOM uint32_t IABR[8U];
    uint32_t RESERVED4[56U];
    // One byte per interrupt, so a priority is set with a single byte store and no neighbour has
    // to be read and written back.
    __IOM uint8_t IP[240U];
} NVIC_Type;

typedef struct {
    __IM uint32_t CPUID;
    __IOM uint32_t ICSR;
    __IOM uint32_t VTOR;
    __IOM uint32_t AIRCR;
    __IOM uint32_t SCR;
    __IOM uint32_t CCR;
    __IOM uint8_t SHP[12U];  // SHPR1..SHPR3 as bytes: index = exception number - 4
    __IOM uint32_t SHCSR;
    __IOM uint32_t CFSR;
    __IOM uint32_t HFSR;
} SCB_Type;

#define SCS_BASE (0xE000E000UL)
#define SysTick_BASE (SCS_BASE + 0x0010UL)
#define NVIC_BASE (SCS_BASE + 0x0100UL)
#define SCB_BASE (SCS_BASE + 0x0D00UL)

#define SysTick ((SysTick_Type *)SysTick_BASE)
#define NVIC ((NVIC_Type *)NVIC_BASE)
#define SCB ((SCB_Type *)SCB_BASE)

#define SysTick_CTRL_ENABLE_Msk (1UL << 0U)
#define SysTick_CTRL_TICKINT_Msk (1UL << 1U)
#define SysTick_CTRL_CLKSOURCE_Msk (1UL << 2U)
#define SysTick_LOAD_RELOAD_Msk (0xFFFFFFUL)

#define SCB_AIRCR_VECTKEY_Pos 16U
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFUL << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_PRIGROUP_Pos 8U
#define SCB_AIRCR_PRIGROUP_Msk (7UL << SCB_AIRCR_PRIGROUP_Pos)

#ifdef __cplusplus
// A field that is added, resized or moved stops a C++ build here instead of silently shifting the
// registers behind it. C builds skip these checks.
static_assert(__builtin_offsetof(NVIC_Type, ICER) == 0x080, "NVIC ICER offset");
static_assert(__builtin_offsetof(NVIC_Type, IABR) == 0x200, "NVIC IABR offset");
static_assert(__builtin_offsetof(NVIC_Type, IP) == 0x300, "NVIC IP offset");
static_assert(__builtin_offsetof(SCB_Type, AIRCR) == 0x0C, "SCB AIRCR offset");
static_assert(__builtin_offsetof(SCB_Type, SHP) == 0x18, "SCB SHPR1 offset");
static_assert(__builtin_offsetof(SCB_Type, HFSR) == 0x2C, "SCB HFSR offset");
static_assert(__builtin_offsetof(SysTick_Type, VAL) == 0x08, "SysTick VAL offset");
#endif

#if defined(__arm__)
// The memory clobber keeps the compiler from moving loads and stores across the instruction, so
// they stay inside the masked section. The earlier mask state is not saved: in nested sections the
// first __enable_irq already lets interrupts in again.
__STATIC_FORCEINLINE void __disable_irq(void) { __asm volatile("cpsid i" : : : "memory"); }
__STATIC_FORCEINLINE void __enable_irq(void) { __asm volatile("cpsie i" : : : "memory"); }
#else
// Host builds of the application modules (unit tests) have no PRIMASK to set.
__STATIC_FORCEINLINE void __disable_irq(void) {}
__STATIC_FORCEINLINE void __enable_irq(void) {}
#endif
#define __NOP() __asm volatile("nop")
#define __COMPILER_BARRIER() __asm volatile("" : : : "memory")

__STATIC_INLINE void __NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
    uint32_t reg = SCB->AIRCR;
    // The key field does not read back as the value a write needs, so it is cleared together with
    // the old grouping. The other bits go back as they were read.
    reg &= ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    // The core ignores a write to AIRCR that lacks 0x5FA in the upper half. Grouping 3 on
    // otherwise clear bits gives 0x05FA0300.
    reg |= (0x5FAUL << SCB_AIRCR_VECTKEY_Pos) | ((PriorityGroup & 7UL) << SCB_AIRCR_PRIGROUP_Pos);
    SCB->AIRCR = reg;
}

__STATIC_INLINE uint32_t __NVIC_GetPriorityGrouping(void) {
    return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

__STATIC_INLINE void __NVIC_EnableIRQ(IRQn_Type IRQn) {
    // Negative numbers are core exceptions, which have no ISER bit, so a call for one of them does
    // nothing.
    if ((int32_t)IRQn >= 0) {
        __COMPILER_BARRIER();
        // Writing a zero to ISER has no effect, so a plain store enables this interrupt and leaves
        // the others alone. Number 37 selects word 1 (37 >> 5) and bit 5 (37 & 31).
        NVIC->ISER[((uint32_t)IRQn) >> 5U] = 1UL << (((uint32_t)IRQn) & 0x1FUL);
        __COMPILER_BARRIER();
    }
}

// Priority bytes implement only the upper __NVIC_PRIO_BITS bits.
__STATIC_INLINE void __NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
    // With 4 implemented bits, priority 15 becomes 0xF0. Bits above the field are lost: 16 would
    // end up as 0, the most urgent level, so callers keep the value below 1 << __NVIC_PRIO_BITS.
    const uint8_t value = (uint8_t)((priority << (8U - __NVIC_PRIO_BITS)) & 0xFFUL);
    if ((int32_t)IRQn >= 0) {
        NVIC->IP[(uint32_t)IRQn] = value;
    } else {
        // The low four bits of a negative number give the exception number: SysTick is -1, so 15 -
        // 4 = 11, the last byte. Only exceptions 4 to 15 have a byte here; a lower one would index
        // outside the array.
        SCB->SHP[(((uint32_t)IRQn) & 0xFUL) - 4UL] = value;
    }
}

// Grouping g (PRIGROUP) leaves max(0, g - 3) of the __NVIC_PRIO_BITS implemented bits to the sub-priority.
__STATIC_INLINE uint32_t NVIC_EncodePriority(uint32_t PriorityGroup, uint32_t PreemptPriority, uint32_t SubPriority) {
    const uint32_t group = PriorityGroup & 7UL;
    // With 4 implemented bits the threshold is 3: grouping 3 leaves no sub-priority bits, while
    // grouping 5 leaves 2 and so 2 for pre-emption.
    const uint32_t subBits = group > (7UL - __NVIC_PRIO_BITS) ? group - (7UL - __NVIC_PRIO_BITS) : 0UL;
    const uint32_t preemptBits = __NVIC_PRIO_BITS - subBits;
    // Values too large for their field are cut to its width, not limited to its maximum. Under
    // grouping 5, pre-emption 2 and sub-priority 1 give (2 << 2) | 1 = 9.
    return ((PreemptPriority & ((1UL << preemptBits) - 1UL)) << subBits) | (SubPriority & ((1UL << subBits) - 1UL));
}

#define NVIC_SetPriorityGrouping __NVIC_SetPriorityGrouping
#define NVIC_GetPriorityGrouping __NVIC_GetPriorityGrouping
#define NVIC_EnableIRQ __NVIC_EnableIRQ
#define NVIC_SetPriority __NVIC_SetPriority

// Arms the SysTick: reload, lowest priority, restart of the period, then processor clock + interrupt + enable.
__STATIC_INLINE uint32_t SysTick_Config(uint32_t ticks) {
    // One comparison covers both ends: 0 ticks wraps to 0xFFFFFFFF and is refused, and the largest
    // accepted period is 0x1000000 ticks. On refusal no register has been touched.
    if ((ticks - 1UL) > SysTick_LOAD_RELOAD_Msk) {
        return 1UL;
    }
    // The counter passes through zero as well, so a period of 64000 ticks needs a reload value of
    // 63999.
    SysTick->LOAD = ticks - 1UL;
    NVIC_SetPriority(SysTick_IRQn, (1UL << __NVIC_PRIO_BITS) - 1UL);
    // Any write clears the current count, so the first period starts from the new reload value and
    // not from a leftover.
    SysTick->VAL = 0UL;
    // Enabling comes last, once reload and priority are in place, so the first tick interrupt
    // already has both.
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    return 0UL;
}

#ifdef __cplusplus
}
#endif

#endif  // CORE_CM3_H
