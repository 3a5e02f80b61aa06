# The README's commands. Every target first installs what is missing.
#   make test   C++ unit tests (ctest), then the R package's tests (testthat)
#   make demo   writes a demo archive and shows that standard readers accept it
#   make bench  speed comparison (not part of the tests)
#   make check  R CMD check --as-cran of the built source package
#   make check-sanitize  the tests under ASan/UBSan, ThreadSanitizer and valgrind
#   make fuzz   the fuzz targets under libFuzzer, FUZZ_SECONDS (60) each
#   make site   the pkgdown site, built offline, and a look at its home page
# BUILD names the build folder, so that several builds can live side by side.

BUILD    ?= build
BUILDABS := $(abspath $(BUILD))
RLIB     := $(BUILDABS)/rlib
PKGCOPY  := $(BUILDABS)/pkg/KEST
JOBS     ?= 2
export R_LIBS := $(RLIB)
# The tests that CRAN's machines could not run (more than two threads, mount
# namespaces) run here; `make check` runs the suite as CRAN would.
export NOT_CRAN := true

.PHONY: deps sources-listed build-leaves-no-objects test demo cpp-test r-install r-test check site site-build bench check-sanitize fuzz clean

deps:
	@bash tools/install-deps.sh

test: deps sources-listed cpp-test r-test check

cpp-test: deps
	cmake -S tests/cpp -B $(BUILD)/cpp -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD)/cpp -j $(JOBS)
	cd $(BUILD)/cpp && ctest --output-on-failure -j $(JOBS)

# R CMD INSTALL builds in the source folder; building a copy keeps the work
# tree free of objects and lets several builds run at once.
r-install: deps
	@mkdir -p $(RLIB) $(PKGCOPY)
	@rm -rf $(PKGCOPY) && mkdir -p $(PKGCOPY)
	@tar --exclude='./build*' --exclude='./.git' --exclude='*.o' --exclude='*.so' -cf - . | tar -xf - -C $(PKGCOPY)
	R CMD INSTALL --no-multiarch -l $(RLIB) $(PKGCOPY)

r-test: r-install
	Rscript tools/run-tests.R tests/testthat

# src/Makevars lists the package's objects one by one, as portable make
# wants; every .cpp file of src/ must be among them.
sources-listed:
	@missing=$$(cd src && for f in *.cpp archive/*.cpp ffv1/*.cpp mkv/*.cpp fixity/*.cpp parallel/*.cpp io/*.cpp; do \
	  tr ' \\\t' '\n\n\n' < Makevars | grep -qx "$${f%.cpp}.o" || echo "$$f"; done); \
	if [ -n "$$missing" ]; then echo "src/Makevars does not list:" $$missing; exit 1; fi

# R CMD check --as-cran on the source tarball, built with its vignette into
# $(BUILD)/check, with the tests run as on CRAN (NOT_CRAN unset); the target
# fails when the check reports an ERROR or a WARNING. The NOTEs left need a
# network: CRAN's incoming checks and the current time. The library is
# installed stripped of debugging information (_R_SHLIB_STRIP_): R's -g
# puts 8 MB of it beside 0.6 MB of code, which the size check would count.
# Both steps compile the package (R CMD build to run the vignette), with
# JOBS jobs; each is timed.
check: deps build-leaves-no-objects
	@rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	cd $(BUILD)/check && start=$$(date +%s) && MAKEFLAGS=-j$(JOBS) R CMD build --no-manual $(CURDIR) && \
	  echo "check: R CMD build took $$(( $$(date +%s) - start )) s"
	cd $(BUILD)/check && start=$$(date +%s) && \
	  env -u NOT_CRAN MAKEFLAGS=-j$(JOBS) _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
	  _R_CHECK_FORCE_SUGGESTS_=false \
	  R CMD check --as-cran --no-manual KEST_*.tar.gz; \
	  status=$$?; echo "check: R CMD check --as-cran took $$(( $$(date +%s) - start )) s"; exit $$status
	@grep -q '^Status:' $(BUILD)/check/KEST.Rcheck/00check.log
	@! grep -E '^Status:.*(ERROR|WARNING)' $(BUILD)/check/KEST.Rcheck/00check.log

# `R CMD INSTALL .` compiles in the source folder and leaves object files
# there, in src/ffv1 and src/mkv too; the source package built afterwards
# must not carry them. A copy of the tree with such files stands in for it.
build-leaves-no-objects:
	@rm -rf $(BUILD)/objects && mkdir -p $(BUILD)/objects/KEST
	@tar --exclude='./build*' --exclude='./.git' -cf - . | tar -xf - -C $(BUILD)/objects/KEST
	@touch $(BUILD)/objects/KEST/src/init.o $(BUILD)/objects/KEST/src/ffv1/encoder.o \
	  $(BUILD)/objects/KEST/src/mkv/writer.o $(BUILD)/objects/KEST/src/KEST.so
	@cd $(BUILD)/objects && R CMD build --no-build-vignettes --no-manual KEST >/dev/null
	@if tar tzf $(BUILD)/objects/KEST_*.tar.gz | grep -E '\.(o|so|dll)$$'; then \
	  echo "the source package carries the object files above"; exit 1; fi
	@echo "build-leaves-no-objects: the source package carries no object files"

# The pkgdown site (reference, vignette, README, news) in $(BUILD)/site, from
# the copy of the source that r-install built, offline; then its home page is
# loaded in headless Chromium and fails the target if blank or broken.
# site-build does the same with the package that r-install (or make test)
# left, without compiling it again: CI runs it after make test.
site: deps r-install
	@$(MAKE) --no-print-directory site-build

site-build: deps
	@bash tools/install-deps.sh site
	@test -f $(RLIB)/KEST/DESCRIPTION -a -f $(PKGCOPY)/DESCRIPTION || \
	  { echo "site-build: no installed package in $(RLIB): run make site"; exit 1; }
	Rscript tools/site.R $(PKGCOPY) $(BUILDABS)/site
	bash tools/site-check.sh $(BUILDABS)/site $(BUILDABS)/site-home.png

demo: deps r-install
	Rscript tools/demo.R $(BUILD)/demo

# The benchmark programs are built with the flags R builds the package with,
# in a tree of their own; compare.R and decode_compare.R then time them
# against ffmpeg's encoder and decoder. threads_write.R and threads_read.R
# time kest_save(), kest_write(), kest_read() and kest_verify() with threads,
# info.R kest_info() of a long archive and signed_read.R the memory of a
# signed read against an older build of the package (built from its git
# commit), alternatives.R KEST against what a user would pick instead, and
# import.R kest_import() and kest_export() (memory of a 4 GiB stack, speed
# against kest_save() and tiff::writeTIFF()), all from the package as
# r-install leaves it. sizes.R gives the size table: KEST's effort levels
# against ffmpeg's FFV1 and JPEG-LS, JPEG-XL and JPEG 2000 on every kind of
# content, one core, one run.
BENCHBIN := $(BUILD)/bench-cpp/bench
bench: deps r-install
	@bash tools/install-deps.sh bench
	cmake -S tests/cpp -B $(BUILD)/bench-cpp -DCMAKE_BUILD_TYPE=None \
	  -DCMAKE_CXX_FLAGS="$$(R CMD config CXXFLAGS) $$(R CMD config CXXPICFLAGS)" >/dev/null
	cmake --build $(BUILD)/bench-cpp -j $(JOBS) --target kest_bench kest_decode_bench kest_encode_raw kest_decode_raw
	$(BENCHBIN)/kest_bench
	$(BENCHBIN)/kest_decode_bench
	Rscript bench/compare.R $(BENCHBIN)/kest_encode_raw $(BUILD)/bench
	Rscript bench/decode_compare.R $(BENCHBIN)/kest_encode_raw $(BENCHBIN)/kest_decode_raw $(BUILD)/bench
	Rscript bench/sizes.R $(BENCHBIN)/kest_encode_raw $(BUILD)/bench/sizes
	Rscript bench/threads_write.R $(BUILD)/bench
	Rscript bench/threads_read.R $(BUILD)/bench
	Rscript bench/info.R $(BUILD)/bench
	Rscript bench/signed_read.R $(BUILD)/bench
	Rscript bench/alternatives.R $(BUILD)/bench
	Rscript bench/import.R $(BUILD)/bench

# The C++ tests and the R tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, the C++ tests of the threaded paths with
# ThreadSanitizer, then the R tests under valgrind; each part is
# timed (tools/check-sanitize.sh). VALGRIND_TESTS=<regex> runs only the
# matching test files under valgrind.
check-sanitize: deps
	@bash tools/install-deps.sh sanitize
	JOBS=$(JOBS) bash tools/check-sanitize.sh $(BUILD)/sanitize

# Builds the fuzz targets of tests/fuzz with clang's libFuzzer and runs each
# for FUZZ_SECONDS; ctest replays their kept inputs with the normal build.
FUZZ_SECONDS ?= 60
fuzz:
	@bash tools/install-deps.sh fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash tools/fuzz.sh $(BUILD)

clean:
	rm -rf $(BUILD)
