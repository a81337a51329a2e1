# The two set-up commands of the README:
#   make demo   installs what is needed, builds, and runs the demo clone
#   make test   installs what is needed, builds, and runs every test
BUILD ?= build
JOBS ?= 2
WERROR ?= OFF
CMAKE_FLAGS ?=
# NTFS volume size of the benchmarks in GiB (FAT and raw: half); 1 gives a quick run.
BENCH_SIZE ?= 4

.PHONY: all deps configure build test unit-test demo bench clean

all: build

deps:
	bash scripts/setup-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure

unit-test: build
	cd $(BUILD) && ctest -j$(JOBS) --output-on-failure -L unit

demo: build
	python3 scripts/demo.py $(BUILD)/cli/korvanthel-cli out/demo

bench: build
	bash bench/run.sh $(BUILD) $(BENCH_SIZE)

clean:
	rm -rf $(BUILD) out
