# The commands a newcomer runs: `make test` and `make demo`. Both install what they need first.
PY      := /usr/bin/python3
BUILD   ?= build/all
JOBS    ?= $(shell nproc)
PYTEST_WORKERS ?= 8
export PYTHONPATH := $(CURDIR)
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: deps configure build test demo bench clean

deps:
	@bash scripts/setup-deps

$(BUILD)/build.ninja: CMakeLists.txt cmake/TmModule.cmake | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTM_MODULES=

configure: $(BUILD)/build.ninja

build: deps configure
	ninja -C $(BUILD) -j $(JOBS)

test: build
	$(PY) -m pytest -q -n $(PYTEST_WORKERS) tests

demo: build
	$(PY) scripts/demo.py $(if $(OUT),--out $(OUT),) $(if $(SEED),--seed $(SEED),)

bench: build
	$(PY) bench/run_all.py $(BENCH_ARGS)

clean:
	rm -rf build
	find tavrel_morlan -name '*.so' -delete
