# make run   - builds the engine and plays a match on a shipped map
# make test  - builds everything and runs the C++ and Python test suites
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
JOBS ?= $(shell nproc)

.PHONY: all run test test-cpp test-py sanitize sanitize-module install venv system-deps fuzz-map fuzz-channel clean proto bench

all: install

system-deps:
	@scripts/system-deps

$(VENV)/.ready: pyproject.toml scripts/find-python | system-deps
	@python="$$(scripts/find-python)" && "$$python" -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q "scikit-build-core>=0.10" cmake ninja "pytest>=8" "pytest-xdist>=3.5" "grpcio-tools>=1.86,<1.87" "protobuf>=7.35.1,<8" "selenium>=4.20" \
	  "distributed>=2024.1" "openskill>=6,<7" "matplotlib>=3.8" "build>=1.2" "auditwheel>=6.1" "mypy>=1.10"
	@touch $@

venv: $(VENV)/.ready

install: venv
	$(PY) -m pip install -q --no-build-isolation --no-deps .

# make run ARGS="--map canyon --seed 7": extra arguments for `tessar run`.
run: install
	$(PY) scripts/play.py $(ARGS)

# Every benchmark, one table (builds the C++ ones in build/bench).
bench: install
	$(PY) bench/run_all.py

build/cpp/build.ninja: CMakeLists.txt | venv
	$(CMAKE) -S . -B build/cpp -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DTESSAR_TESTS=ON -DTESSAR_MODULE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo

test-cpp: build/cpp/build.ninja
	$(CMAKE) --build build/cpp -j $(JOBS)
	cd build/cpp && ../../$(VENV)/bin/ctest --output-on-failure --no-tests=error -j $(JOBS)

# The Python tests run on every core: each test plays its matches in its own
# processes and files, and a module's tests stay on one worker so its shared
# fixtures are made once. A venv made before the parallel runner was added runs
# them one at a time.
PYTEST_PARALLEL = $(shell $(PY) -c 'import xdist' 2>/dev/null && echo --numprocesses=auto --dist=loadscope)

test-py: install
	@scripts/system-deps --browser
	@scripts/system-deps --sandbox
	$(PY) -m pytest -q $(PYTEST_PARALLEL)

test: test-cpp test-py

sanitize: venv
	$(CMAKE) -S . -B build/sanitize -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DTESSAR_TESTS=ON -DTESSAR_MODULE=OFF -DTESSAR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	$(CMAKE) --build build/sanitize -j $(JOBS)
	cd build/sanitize && ../../$(VENV)/bin/ctest --output-on-failure --no-tests=error -j $(JOBS)

# The extension module (and tessar-match) built with AddressSanitizer and
# UndefinedBehaviorSanitizer, playing the attack tests and a few whole matches
# (the tests marked `sanitize`) in CPython with the sanitizer runtime
# preloaded. Leaks are not checked: CPython keeps much of its memory to the end.
# Its tessar-team carries the test-only memory helper, for the tests of a team
# process taken over by its bot; no other build does.
SANITIZED_MODULE := build/sanitize-module
# libstdc++ is preloaded too: the sanitizer's interceptor of C++ throws finds the
# real one only in a library loaded before it starts, and python has none.
SANITIZER_ENV := LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  PYTHONPATH=$(abspath $(SANITIZED_MODULE)):$(abspath tools) TESSAR_MATCH_PROGRAM=$(abspath $(SANITIZED_MODULE))/tessar-match \
  TESSAR_TEST_HELPERS=1
sanitize-module: install
	$(CMAKE) -S . -B $(SANITIZED_MODULE) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
	  -DTESSAR_MODULE=ON -DTESSAR_SANITIZE=ON -DTESSAR_TEST_HELPERS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	$(CMAKE) --build $(SANITIZED_MODULE) -j $(JOBS)
	$(SANITIZER_ENV) $(PY) -m pytest -q -p no:cacheprovider -m sanitize $(PYTEST_PARALLEL)

# Regenerates the Python modules of the schemas under proto/.
proto: venv
	PYTHONPATH=tools $(PY) -m tessar_tools.schema.generate proto tools/tessar_tools/schema

clean:
	rm -rf build $(VENV)

# Fuzzes the map loader with libFuzzer (needs clang; not part of CI).
FUZZ_SECONDS ?= 300
fuzz-map:
	@scripts/system-deps --fuzz
	mkdir -p build/fuzz fuzz/corpus/map_loader
	clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
	  fuzz/map_loader_fuzz.cpp src/map/map_loader.cpp src/vocab.cpp -o build/fuzz/map_loader_fuzz
	build/fuzz/map_loader_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/corpus/map_loader fuzz/seeds/map_loader

# Fuzzes the decoder of the team processes' channel the same way.
fuzz-channel:
	@scripts/system-deps --fuzz
	mkdir -p build/fuzz fuzz/corpus/channel_decoder
	clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc \
	  fuzz/channel_decoder_fuzz.cpp src/channel/codec.cpp src/channel/conversation.cpp -o build/fuzz/channel_decoder_fuzz
	build/fuzz/channel_decoder_fuzz -max_total_time=$(FUZZ_SECONDS) fuzz/corpus/channel_decoder fuzz/seeds/channel_decoder
