# Cross toolchain for the STM32F103RB (Cortex-M3): Debian's gcc-arm-none-eabi with newlib nano.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(LUMIDRIFT_ARM_GCC arm-none-eabi-gcc)
if(NOT LUMIDRIFT_ARM_GCC)
  message(FATAL_ERROR "arm-none-eabi-gcc not found: install gcc-arm-none-eabi and libnewlib-arm-none-eabi "
                      "(tools/install-deps.sh does it)")
endif()
get_filename_component(_arm_bin "${LUMIDRIFT_ARM_GCC}" DIRECTORY)

set(CMAKE_C_COMPILER ${_arm_bin}/arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER ${_arm_bin}/arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER ${_arm_bin}/arm-none-eabi-gcc)
set(CMAKE_OBJCOPY ${_arm_bin}/arm-none-eabi-objcopy CACHE FILEPATH "objcopy of the cross toolchain")
set(CMAKE_SIZE ${_arm_bin}/arm-none-eabi-size CACHE FILEPATH "size of the cross toolchain")
set(CMAKE_NM ${_arm_bin}/arm-none-eabi-nm CACHE FILEPATH "nm of the cross toolchain")

# No host libraries to link against while CMake probes the compilers.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(_arm_cpu_flags "-mcpu=cortex-m3 -mthumb")
set(CMAKE_C_FLAGS_INIT "${_arm_cpu_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_arm_cpu_flags}")
set(CMAKE_ASM_FLAGS_INIT "${_arm_cpu_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_arm_cpu_flags} -specs=nano.specs -specs=nosys.specs")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
