# Thin wrapper over the two CMake trees: the firmware (cross) and the host tools (simulator, tests).
BUILD      ?= build
FW_DIR     := $(BUILD)/firmware
HOST_DIR   := $(BUILD)/host
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all deps firmware host test test-sanitize fuzz format format-check run web flash clean size coverage report report-baseline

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

# ctest's lines fitted to the terminal: tools/ctest-lines.py runs it.
CTEST := tools/ctest-lines.py ctest

test: all
	$(CTEST) --test-dir $(HOST_DIR) --output-on-failure -j $(JOBS)

# The host side again with AddressSanitizer and UndefinedBehaviorSanitizer, all tests on it but the
# browser test (its page is JavaScript, and make test runs it); the paced server tests one at a time.
SAN_DIR := $(BUILD)/host-sanitize
test-sanitize: firmware
	cmake -S . -B $(SAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DLUMIDRIFT_SANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(SAN_DIR) -j $(JOBS)
	$(CTEST) --test-dir $(SAN_DIR) --output-on-failure -j $(JOBS) -LE paced
	$(CTEST) --test-dir $(SAN_DIR) --output-on-failure -j 1 -L paced -E '^web_page$$'

# Runs each libFuzzer target for FUZZ_SECONDS (default 60) with its seed corpus.
fuzz: deps
	tools/fuzz.sh $(FUZZ_SECONDS)

FORMAT_FILES = $(shell git ls-files '*.cpp' '*.hpp' '*.h' | grep -v '^build')
format:
	clang-format -i $(FORMAT_FILES)
format-check:
	clang-format --dry-run --Werror $(FORMAT_FILES)

# The demo after a quiet build: the build's output goes to $(BUILD)/build.log, shown when it fails.
run: deps
	@tools/quiet-build.sh $(BUILD)/build.log $(MAKE) --no-print-directory all
	@tools/demo.sh $(RUN_ARGS)

# The board in a browser: lumidrift-sim --web on our firmware until Ctrl-C (WEB_PORT=0: any free port).
WEB_PORT ?= 8080
web: all
	$(HOST_DIR)/lumidrift-sim --web $(WEB_PORT) $(WEB_ARGS) $(FW_DIR)/lumidrift.elf

flash: firmware
	tools/flash.sh $(FW_DIR)/lumidrift.bin

# Line coverage of the firmware on the simulated board: build/coverage/index.html.
coverage: all
	tools/coverage.sh $(BUILD)

# Flash, RAM, stack and cycles on one page (build/report/index.html), against tools/report-baseline.json.
report: all
	tools/report.py --firmware-dir $(FW_DIR) --sim $(HOST_DIR)/lumidrift-sim --out $(BUILD)/report
report-baseline: all
	tools/report.py --firmware-dir $(FW_DIR) --sim $(HOST_DIR)/lumidrift-sim --out $(BUILD)/report --write-baseline

size: firmware
	arm-none-eabi-size $(FW_DIR)/lumidrift.elf

clean:
	rm -rf $(BUILD)
