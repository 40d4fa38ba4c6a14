# tovi: set-up, build, tests, demo and benchmarks.
#
#   make demo      build, install into .lib/ and run the bundled example
#   make test      the layer check of src/, native GoogleTest suites and the
#                  testthat suite
#   make sanitize  native suites and the testthat suite under AddressSanitizer
#                  and UBSan (the package built with both into .build/sanitize-lib)
#   make tsan      native suites under ThreadSanitizer (the concurrent
#                  integrations above all)
#   make valgrind  a representative part of the testthat suite under valgrind
#   make bench     benchmarks against a peer solver
#   make check     R CMD build and R CMD check --as-cran
#   make style     lintr and clang-format checks of R/ and src/
#   make docs      help pages and NAMESPACE from the roxygen2 blocks in R/

R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
BUILD   := $(CURDIR)/.build
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
SANLIB  := $(BUILD)/sanitize-lib

export R_LIBS := $(LIB)

.PHONY: all deps deps-bench deps-valgrind install layers native rtest test style sanitize tsan valgrind demo bench \
	check docs clean

all: install

deps:
	sh tools/install-deps.sh

deps-bench:
	sh tools/install-deps.sh bench

deps-valgrind:
	sh tools/install-deps.sh valgrind

install: deps
	mkdir -p $(LIB)
	R_MAKEVARS_USER=$(CURDIR)/tools/Makevars.strict MAKEFLAGS=-j$(JOBS) \
		$(R) CMD INSTALL --no-multiarch --preclean --library=$(LIB) .
	rm -f src/*.o src/*/*.o src/*/*/*.o src/*.so

native: deps
	cmake -S tests/native -B $(BUILD)/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD)/native -j $(JOBS)
	cd $(BUILD)/native && ctest --output-on-failure -j $(JOBS)

rtest: install
	$(RSCRIPT) tools/run-testthat.R

test: layers native rtest

# Every include of src/ points to a lower layer (tools/check-layers.sh).
layers:
	sh tools/check-layers.sh

# The package is installed and tested in R processes that preload the
# sanitizer runtimes (tools/sanitized-r.sh; R's own leaks are not reported).
sanitize: deps
	cmake -S tests/native -B $(BUILD)/sanitize -DCMAKE_BUILD_TYPE=Debug -DTOVI_SANITIZE=ON >/dev/null
	cmake --build $(BUILD)/sanitize -j $(JOBS)
	cd $(BUILD)/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)
	mkdir -p $(SANLIB)
	R_MAKEVARS_USER=$(CURDIR)/tools/Makevars.sanitize MAKEFLAGS=-j$(JOBS) \
		sh tools/sanitized-r.sh $(R) CMD INSTALL --no-multiarch --preclean --library=$(SANLIB) .
	rm -f src/*.o src/*/*.o src/*/*/*.o src/*.so
	R_LIBS=$(SANLIB) sh tools/sanitized-r.sh $(RSCRIPT) tools/run-testthat.R

tsan: deps
	cmake -S tests/native -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug -DTOVI_TSAN=ON >/dev/null
	cmake --build $(BUILD)/tsan -j $(JOBS)
	cd $(BUILD)/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
		ctest --output-on-failure -j $(JOBS)

# Fails on any memcheck error and on memory definitely lost in tovi.so.
valgrind: deps-valgrind install
	mkdir -p $(BUILD)
	sh tools/valgrind-check.sh $(BUILD)/valgrind.log

demo: install
	$(RSCRIPT) -e 'demo("tovi", package = "tovi", ask = FALSE, echo = FALSE)'

bench: deps-bench install
	$(MAKE) -C bench run likelihood fit simulation observation structured scaling scaling-revisions \
		sensitivity coverage posterior fit-global memory build-time revisions

check:
	sh tools/install-deps.sh check
	rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	cd $(BUILD)/check && $(R) CMD build $(CURDIR) && \
		_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FORCE_SUGGESTS_=false \
		$(R) CMD check --as-cran --no-manual tovi_*.tar.gz
	sh tools/check-log.sh $(BUILD)/check/tovi.Rcheck/00check.log

# The style checkers of .lintr and .clang-format (not run by CI).
style:
	sh tools/install-deps.sh lint
	$(RSCRIPT) -e 'lints <- lintr::lint_package(); print(lints); quit(status = length(lints) > 0)'
	clang-format --dry-run --Werror $$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/native/*.cpp' \
		'tests/native/*.h' 'tests/native/*/*.cpp' 'tests/native/*/*.h')

docs: deps
	$(RSCRIPT) tools/roxygenise.R

clean:
	rm -rf $(BUILD) $(LIB) src/*.o src/*/*.o src/*/*/*.o src/*.so
