# SPDX-License-Identifier: GPL-3.0-or-later
# The two set-up commands of the README:
#   make demo   installs what is needed, builds, and runs the demo clone
#   make test   installs what is needed, builds, and runs every test
BUILD ?= build
JOBS ?= 2
# Tests run this many at a time (the integration tests mostly wait on the oracle tools and I/O).
CTEST_JOBS ?= $(JOBS)
WERROR ?= OFF
CMAKE_FLAGS ?=
# NTFS volume size of the benchmarks in GiB (FAT and raw: half); 1 gives a quick run.
BENCH_SIZE ?= 4

.PHONY: all deps configure build test unit-test demo gui-demo bench clean sanitize asan tsan fuzz fuzz-smoke screenshots deb

all: build

deps:
	bash scripts/setup-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest -j$(CTEST_JOBS) --output-on-failure

unit-test: build
	cd $(BUILD) && ctest -j$(CTEST_JOBS) --output-on-failure -L unit

demo: build
	python3 scripts/demo.py $(BUILD)/cli/korvanthel-cli out/demo

# The window on a simulated machine (under xvfb-run with a saved screen picture when there is no display).
gui-demo: configure
	cmake --build $(BUILD) -j$(JOBS) --target korvanthel
	sh app/data/gui-demo.sh $(BUILD)/app/korvanthel out/gui-demo

bench: build
	bash bench/run.sh $(BUILD) $(BENCH_SIZE)

clean:
	rm -rf $(BUILD) out

# The Debian package (out/korvanthel_<version>_amd64.deb) from the installer's staging mode.
deb: configure
	cmake --build $(BUILD) -j$(JOBS) --target korvanthel-install
	sh setup/packaging/makedeb.sh $(BUILD)/setup/korvanthel-install out

# Sanitizer builds, each in its own folder: the suite of the engine, the command line and the
# snapshot server (unit and integration; the window programs are left out, KORV_GUI=OFF, to keep
# the CI within its time) under AddressSanitizer and UndefinedBehaviorSanitizer, and the tests whose
# threads meet (label "threads"; the command line's cancel through a signal; its progress thread
# beside a FAT and an NTFS clone, which update the current path it shows) under ThreadSanitizer. A sanitizer
# report ends the process with status 86, so that no test mistakes it for a clone's own status.
# Warnings are errors in the normal build only: GCC's flow warnings (-Wmaybe-uninitialized,
# -Wstringop-overflow) report false positives on sanitizer-instrumented code.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Line tables only (-g1): enough for the reports' file and line, and a faster build.
SAN_CMAKE = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORV_WERROR=OFF -DKORV_BENCH=OFF \
	-DCMAKE_CXX_FLAGS=-fno-sanitize-recover=all "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" $(CMAKE_FLAGS)
ASAN_GUI ?= OFF
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:exitcode=86:verify_asan_link_order=0 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=86
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:exitcode=86:second_deadlock_stack=1
TSAN_TARGETS = cancel_thread_test cancel_test twothreadcopy_test imagewritebehind_test korvanthel-cli
TSAN_ITESTS = ^(itest_raw_badinput|itest_fat_clone|ntfs_clone_image)$$

sanitize: asan tsan

asan: deps
	cmake -S . -B $(ASAN_BUILD) $(SAN_CMAKE) -DKORV_SANITIZE=address,undefined -DKORV_GUI=$(ASAN_GUI)
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest -j$(CTEST_JOBS) --output-on-failure

tsan: deps
	cmake -S . -B $(TSAN_BUILD) $(SAN_CMAKE) -DKORV_SANITIZE=thread
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest -j$(CTEST_JOBS) --output-on-failure -L threads
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest -j$(CTEST_JOBS) --output-on-failure -R '$(TSAN_ITESTS)'

# libFuzzer targets (clang): `make fuzz FUZZ_SECONDS=600` runs each target for that long;
# fuzz-smoke is the short run of the CI.
FUZZ_SECONDS ?= 60
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-smoke: deps
	bash scripts/fuzz.sh 10

# Pictures of every dialog kind and control state in English, Traditional and Simplified Chinese
# at device pixel ratios 1 and 2 (offscreen), plus one grab of a real X screen under Xvfb.
screenshots: configure
	cmake --build $(BUILD) -j$(JOBS) --target korv_screenshots
	rm -rf $(BUILD)/screenshots
	QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=1 $(BUILD)/ui/korv_screenshots $(BUILD)/screenshots
	QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=2 $(BUILD)/ui/korv_screenshots $(BUILD)/screenshots
	QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 800x480x24" $(BUILD)/ui/korv_screenshots --screen $(BUILD)/screenshots
	cmake --build $(BUILD) -j$(JOBS) --target korvanthel
	sh app/data/gui-demo.sh $(BUILD)/app/korvanthel $(BUILD)/screenshots/gui-demo
