# make test     : fresh clone -> .venv, build, C++ unit tests, pytest (then the back-test and trader
#                 tests again with the fast paths off), and the build and a slice with python3.11
# make test-fast: a first check of a change, before make test: the build, the C++ unit tests and
#                 FAST_SLICE, stopping at the first failure: about 4 min on 2 cores once the
#                 package is built (231-253 s in three runs pinned to 2 cores of a busy machine,
#                 205-229 s of it pytest), plus the compiling of what changed
# make demo     : same set-up, then the main job
# make sanitize : the C++ unit tests built with the address and undefined-behaviour sanitizers
# make format   : clang-format over the project's own C++
# A warning in the project's own C++ fails the build (WERROR=OFF to build anyway).
SHELL := /bin/bash
.ONESHELL:

# python3.13 when it runs here (a pyenv shim may exist without the version being active), else python3.
PY := $(shell for p in python3.13 $(wildcard $(HOME)/.pyenv/versions/3.13*/bin/python3.13) python3; do \
        $$p -c 'import sys; assert sys.version_info >= (3, 11)' 2>/dev/null && { echo $$p; break; }; done)
VENV := .venv
VPY := $(VENV)/bin/python
# The lowest Python the package claims (requires-python in pyproject.toml): `make test` builds the
# package with it too and runs LOWEST_SLICE, when it is on the machine.
PY_LOWEST := $(shell for p in python3.11 $(wildcard $(HOME)/.pyenv/versions/3.11*/bin/python3.11); do \
        $$p -c 'import sys; assert sys.version_info[:2] == (3, 11)' 2>/dev/null && { echo $$p; break; }; done)
VENV_LOWEST := .venv-lowest
# The back-test, the live session against the simulated front, and the fast paths' generic twins.
LOWEST_SLICE := tests/backtest/test_session.py tests/backtest/test_run_results.py \
  tests/trader/trade_returns/test_trade_booking_sim.py tests/trader/trade_returns/test_dict_changes.py \
  tests/trader/quotes/test_dict_changes_ticks.py tests/frame/test_fast_path_twins.py
JOBS := $(shell nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
WERROR ?= ON

.PHONY: test test-fast demo demo-tour build venv sysdeps fallbackdeps cpptest pytest lowest-build lowest sanitize format clean

sysdeps:
	@if ! dpkg -s libgtest-dev >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1 && [ "$$(id -u)" = 0 ]; then \
	  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null) \
	  || echo "libgtest-dev could not be installed: C++ unit tests are skipped"; fi

$(VENV)/.stamp: pyproject.toml Makefile
	@test -n "$(PY)" || { echo "no python3.13 or python3 >= 3.11 found"; exit 1; }
	$(PY) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake "polars>=1.0" "matplotlib>=3.7" "pytest>=8" "pytest-timeout>=2.3" "mypy>=1.10" "pyright[nodejs]>=1.1.400"
	touch $@

venv: $(VENV)/.stamp

# pip is quiet while the C++ compiles, so the recipe says what runs and prints a line a minute.
build: sysdeps venv
	@echo "building tarvesk: compiling the C++ core with $(CMAKE_BUILD_PARALLEL_LEVEL) jobs;" \
	  "a first build takes ~7 min on 2 cores, a rebuild after a small change well under a minute"
	$(VPY) -m pip install -q --no-build-isolation --no-deps -C cmake.define.TARVESK_WERROR=$(WERROR) . & pid=$$!
	start=$$(date +%s); next=60
	while kill -0 $$pid 2>/dev/null; do sleep 1
	  if [ $$(( $$(date +%s) - start )) -ge $$next ]; then echo "  still compiling: $$((next / 60)) min"; next=$$((next + 60)); fi
	done
	wait $$pid || exit $$?
	echo "built in $$(( $$(date +%s) - start )) s"

cpptest: build
	@for d in build/*/; do [ "$$d" = build/sanitize/ ] && continue; \
	  if [ -f "$$d/CTestTestfile.cmake" ]; then $(VENV)/bin/ctest --test-dir "$$d" --output-on-failure -j $(JOBS) || exit 1; fi; done

# openctp-ctp only serves the test of the system module's fallback binding. Its library aborts the
# process unless the zh_CN.GB18030 locale exists, so it is installed only when that locale is there.
fallbackdeps: venv
	@if ! locale -a 2>/dev/null | grep -qix 'zh_CN.gb18030' && [ "$$(id -u)" = 0 ]; then \
	  if ! command -v localedef >/dev/null 2>&1 || [ ! -f /usr/share/i18n/locales/zh_CN ]; then \
	    command -v apt-get >/dev/null 2>&1 && (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq locales >/dev/null); fi; \
	  localedef -i zh_CN -f GB18030 zh_CN.GB18030 >/dev/null 2>&1 || true; fi
	@if locale -a 2>/dev/null | grep -qix 'zh_CN.gb18030'; then \
	  [ -f $(VENV)/.openctp ] || { $(VPY) -m pip install -q openctp-ctp && touch $(VENV)/.openctp; } \
	  || echo "openctp-ctp could not be installed: the fallback-binding test is skipped"; \
	else echo "no zh_CN.GB18030 locale: openctp-ctp is not installed and the fallback-binding test is skipped"; fi

# The suite, then the back-test, trader, market-data and binding folders again with every fast path
# and cache off: their generic twins must pass as well.
PLAIN := $(VPY) -m pytest -q tests
SWITCHED := TARVESK_NO_FAST_PATHS=1 $(VPY) -m pytest -q tests/backtest tests/trader tests/marketdata \
  tests/binding
pytest: build fallbackdeps
	$(PLAIN) && $(SWITCHED)

# The package built with the lowest claimed Python and a slice of the suite run with it; skipped,
# with one line said, where that Python is not on the machine.
$(VENV_LOWEST)/.stamp: pyproject.toml Makefile
	set -e
	$(PY_LOWEST) -m venv $(VENV_LOWEST)
	$(VENV_LOWEST)/bin/python -m pip install -q --upgrade pip
	$(VENV_LOWEST)/bin/python -m pip install -q "scikit-build-core>=0.10" "nanobind>=2.4" ninja cmake "polars>=1.0" "matplotlib>=3.7" "pytest>=8" "pytest-timeout>=2.3"
	touch $@

lowest-build: sysdeps
	@if [ -z "$(PY_LOWEST)" ]; then echo "python3.11 is not on this machine: the build and tests with the lowest claimed Python are skipped"; exit 0; fi
	set -e
	$(MAKE) --no-print-directory $(VENV_LOWEST)/.stamp
	$(VENV_LOWEST)/bin/python -m pip install -q --no-build-isolation --no-deps \
	  -C cmake.define.TARVESK_WERROR=$(WERROR) -C cmake.define.BUILD_TESTING=OFF .
	echo "built with $(PY_LOWEST)"

lowest: lowest-build
	@if [ -n "$(PY_LOWEST)" ]; then $(VENV_LOWEST)/bin/python -m pytest -q $(LOWEST_SLICE); fi

# A file or two of each area: the constructors' checks, the channel and the records, the binding
# and the simulated front, a tick, the owner's channels and a fill booked against the simulated
# front, the heal of a login's order and trade books and its kept orders, the back-test's run and
# its one way to end, its trading sessions, the exchanges' bells and market hours, fill decision,
# refusals and valuation, and the fast paths' twins compared. The faults, stops and long runs are left to make test, which this does not replace.
FAST_SLICE := tests/test_smoke.py tests/frame/test_session_arguments.py tests/frame/test_tables.py \
  tests/frame/test_fast_path_twins.py tests/channel/test_threadchan.py tests/weftstruct/test_records.py \
  tests/binding/test_trader_binding.py tests/simfront/test_simfront_orders.py \
  tests/marketdata/test_md_ticks.py tests/trader/test_owner.py tests/trader/test_owner_channels.py \
  tests/trader/trade_returns/test_trade_booking_sim.py tests/faults/test_login_answers.py \
  tests/faults/test_kept_orders.py tests/backtest/test_session.py tests/backtest/test_run_results.py \
  tests/backtest/test_run_failing_row.py tests/backtest/test_run_trading_sessions.py \
  tests/backtest/test_driver_sessions.py tests/backtest/test_run_valuation.py \
  tests/backtest/operations/test_orders.py tests/backtest/operations/test_fill_checks.py \
  tests/backtest/test_driver_bells.py tests/backtest/test_driver_hours_fit.py tests/backtest/test_run_bells.py \
  tests/backtest/operations/test_refusals.py tests/backtest/test_run_market_hours.py
# The slow files' repeats left to make test: each test of them still runs, with one or two of its
# cases (both books of the heal, every end of a heal, each kind of channel, a watcher id held
# elsewhere, a change the twins' comparison must see). A name here that matches nothing (a case
# renamed) leaves out nothing.
FAST_REPEATS := (watcher_ids and not all]) or (comparison_sees and not (pushes-Balance] or send_lines)) \
  or (relogin_whose_answer_fails and (ReqQryOrder or asked)) \
  or (first_login_whose and (ReqQryTrade or asked)) or (never_answers and ReqQryOrder) \
  or (return_worker and queue.Queue) \
  or (filtered_answer and (without-any or orders-of-one-order or trades-of-an-instrument)) \
  or (every_end and (ReqQryTrade or -1])) or (cancel_was_refused and owner-s-whole-query)
test-fast: cpptest
	$(VPY) -m pytest -q -x $(FAST_SLICE) -k "not ($(FAST_REPEATS))"

# The lowest Python's build compiles while the suite runs, and its slice runs beside the switched
# pass (the suite mostly waits on sockets and channels); the slice's output follows that pass's.
test: cpptest fallbackdeps
	set -e
	mkdir -p build
	$(MAKE) --no-print-directory lowest-build > build/lowest-build.log 2>&1 & lowest=$$!
	slice=
	trap 'kill $$lowest $$slice 2>/dev/null || true' EXIT
	$(PLAIN) || exit $$?
	wait $$lowest || { cat build/lowest-build.log; echo "the build with the lowest claimed Python failed"; exit 1; }
	grep -v '^WARNING: Location' build/lowest-build.log || true
	if [ -n "$(PY_LOWEST)" ]; then
	  $(VENV_LOWEST)/bin/python -m pytest -q $(LOWEST_SLICE) > build/lowest-slice.log 2>&1 & slice=$$!
	fi
	$(SWITCHED) || exit $$?
	if [ -n "$$slice" ]; then
	  ok=0; wait $$slice || ok=$$?; slice=
	  echo "the slice run with $(PY_LOWEST):"; cat build/lowest-slice.log; exit $$ok
	fi

# The main job: TraderApi and MdApi against the simulated fronts of data/sim/demo.json, ~20 s,
# then the same strategy back-tested over data/backtest, a few seconds.
demo: build
	$(VPY) examples/live_demo.py --seconds 20
	$(VPY) examples/backtest_demo.py

# The tour of the companions (channels, rate gate, worker threads, records).
demo-tour: build
	$(VPY) examples/demo.py

# A build tree of its own (build/sanitize) with only the GoogleTest units in it: every unit that
# tests/cpp/CMakeLists.txt defines is built there, since ctest runs them all (CMakeLists.txt gives
# each of them the sanitizers).
UNITS = $(shell grep -o '^[[:space:]]*add_executable.[A-Za-z0-9_]*' tests/cpp/CMakeLists.txt | sed 's/.*add_executable.//')
sanitize: sysdeps venv
	$(VENV)/bin/cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARVESK_SANITIZE=ON \
	  -DTARVESK_WERROR=$(WERROR) -DPython_EXECUTABLE=$(abspath $(VPY)) -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja)
	$(VENV)/bin/cmake --build build/sanitize --target $(UNITS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(VENV)/bin/ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

FORMAT_FILES = $(shell git ls-files 'src/*.h' 'src/*.cpp' 'tests/cpp/*.h' 'tests/cpp/*.cpp' 'tests/native/*.cpp')
# clang-format from the package registry when the system has none.
format: venv
	@command -v clang-format >/dev/null 2>&1 && CF=clang-format || { \
	  [ -x $(VENV)/bin/clang-format ] || $(VPY) -m pip install -q clang-format; CF=$(VENV)/bin/clang-format; }; \
	$$CF -i --style=file $(FORMAT_FILES)

clean:
	rm -rf build $(VENV) $(VENV_LOWEST)
