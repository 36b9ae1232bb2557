# The firmware image lumidrift.elf (+ .bin, .hex, .map) and the relocatable object main.o of the module main.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

set(LUMIDRIFT_FW_OPT "-Os" CACHE STRING "Optimisation level of the firmware image (the size goal holds for -Os)")

separate_arguments(FW_OPT_FLAGS UNIX_COMMAND "${LUMIDRIFT_FW_OPT}")
# Two passes that make this image larger at -Os (measured: 40 bytes together): the second instruction scheduling
# and loop-invariant motion.
list(APPEND FW_OPT_FLAGS -fno-schedule-insns2 -fno-move-loop-invariants)

set(FW_ROOT ${CMAKE_CURRENT_SOURCE_DIR})
set(FW_LINKER_SCRIPT ${FW_ROOT}/Core/Startup/STM32F103RBTX_FLASH.ld)

add_library(lumidrift_fw_options INTERFACE)
target_compile_definitions(lumidrift_fw_options INTERFACE USE_HAL_DRIVER STM32F103xB DEBUG)
target_include_directories(lumidrift_fw_options INTERFACE
  ${FW_ROOT}/Core/Inc
  ${FW_ROOT}/Drivers/STM32F1xx_HAL_Driver/Inc
  ${FW_ROOT}/Drivers/CMSIS/Device/Include
  ${FW_ROOT}/Drivers/CMSIS/Include)
target_compile_options(lumidrift_fw_options INTERFACE
  ${FW_OPT_FLAGS} -g
  -Wall -Wextra -Werror
  -ffunction-sections -fdata-sections
  -fstack-usage
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)

# The module main on its own: also delivered as build/firmware/main.o.
add_library(lumidrift_main OBJECT Core/Src/main.cpp)
target_link_libraries(lumidrift_main PRIVATE lumidrift_fw_options)

add_executable(lumidrift
  $<TARGET_OBJECTS:lumidrift_main>
  Core/Src/stm32f1xx_hal_msp.cpp
  Core/Src/stm32f1xx_it.cpp
  Core/Src/system_stm32f1xx.cpp
  Core/Startup/startup_stm32f103rbtx.s
  Drivers/STM32F1xx_HAL_Driver/Src/stm32f1xx_hal.cpp
  Drivers/STM32F1xx_HAL_Driver/Src/stm32f1xx_hal_adc.cpp
  Drivers/STM32F1xx_HAL_Driver/Src/stm32f1xx_hal_cortex.cpp
  Drivers/STM32F1xx_HAL_Driver/Src/stm32f1xx_hal_gpio.cpp
  Drivers/STM32F1xx_HAL_Driver/Src/stm32f1xx_hal_rcc.cpp
  Drivers/STM32F1xx_HAL_Driver/Src/stm32f1xx_hal_tim.cpp
  Drivers/STM32F1xx_HAL_Driver/Src/stm32f1xx_hal_uart.cpp)
target_link_libraries(lumidrift PRIVATE lumidrift_fw_options)
set_target_properties(lumidrift PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${FW_LINKER_SCRIPT})
target_link_options(lumidrift PRIVATE
  -T${FW_LINKER_SCRIPT}
  -Wl,--gc-sections
  -Wl,-Map=${CMAKE_BINARY_DIR}/lumidrift.map,--cref
  -Wl,--no-warn-rwx-segments)

add_custom_command(TARGET lumidrift POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:lumidrift> ${CMAKE_BINARY_DIR}/lumidrift.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:lumidrift> ${CMAKE_BINARY_DIR}/lumidrift.hex
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:lumidrift_main> ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CMAKE_SIZE} --format=berkeley $<TARGET_FILE:lumidrift>
  BYPRODUCTS ${CMAKE_BINARY_DIR}/lumidrift.bin ${CMAKE_BINARY_DIR}/lumidrift.hex ${CMAKE_BINARY_DIR}/main.o
             ${CMAKE_BINARY_DIR}/lumidrift.map
  COMMENT "lumidrift.elf: .bin, .hex, main.o; size (text/data/bss):"
  VERBATIM)

# Size report: largest functions and the deepest stack frames (per function, from -fstack-usage).
add_custom_target(firmware-report
  COMMAND ${CMAKE_SIZE} -A $<TARGET_FILE:lumidrift>
  COMMAND ${CMAKE_NM} --size-sort --reverse-sort --print-size --demangle $<TARGET_FILE:lumidrift>
  COMMAND sh -c "find '${CMAKE_BINARY_DIR}' -name '*.su' -exec cat {} + | sort -t '\t' -k2 -n -r | head -n 15"
  DEPENDS lumidrift
  VERBATIM)
