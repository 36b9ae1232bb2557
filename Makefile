# Thin wrapper over the two CMake trees: the firmware (cross) and the host tools (simulator, tests).
BUILD      ?= build
FW_DIR     := $(BUILD)/firmware
HOST_DIR   := $(BUILD)/host
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all deps firmware host test run flash clean size

all: firmware host

deps:
	@tools/install-deps.sh

$(FW_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(FW_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)

$(HOST_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(HOST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

firmware: $(FW_DIR)/CMakeCache.txt
	cmake --build $(FW_DIR) -j $(JOBS)

host: $(HOST_DIR)/CMakeCache.txt firmware
	cmake --build $(HOST_DIR) -j $(JOBS)

test: all
	ctest --test-dir $(HOST_DIR) --output-on-failure -j $(JOBS)

run: all
	tools/demo.sh $(RUN_ARGS)

flash: firmware
	tools/flash.sh $(FW_DIR)/lumidrift.bin

size: firmware
	arm-none-eabi-size $(FW_DIR)/lumidrift.elf

clean:
	rm -rf $(BUILD)
