# The README's commands. Every target first installs what is missing.
#   make test   C++ unit tests (ctest), then the R package's tests (testthat)
#   make demo   writes a demo archive and shows that standard readers accept it
#   make bench  speed comparison (not part of the tests)
#   make check-sanitize  the tests under ASan/UBSan, ThreadSanitizer and valgrind
#   make fuzz   the fuzz targets under libFuzzer, FUZZ_SECONDS (60) each
# BUILD names the build folder, so that several builds can live side by side.

BUILD    ?= build
BUILDABS := $(abspath $(BUILD))
RLIB     := $(BUILDABS)/rlib
PKGCOPY  := $(BUILDABS)/pkg/KEST
JOBS     ?= 2
export R_LIBS := $(RLIB)

.PHONY: deps sources-listed build-leaves-no-objects test demo cpp-test r-install r-test check bench check-sanitize fuzz clean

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

# R CMD check on the source tarball, built into $(BUILD)/check; the target
# fails when the check reports an ERROR or a WARNING (NOTEs pass).
check: deps build-leaves-no-objects
	@rm -rf $(BUILD)/check && mkdir -p $(BUILD)/check
	cd $(BUILD)/check && R CMD build --no-build-vignettes --no-manual $(CURDIR)
	cd $(BUILD)/check && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual KEST_*.tar.gz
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

demo: deps r-install
	Rscript tools/demo.R $(BUILD)/demo

# The benchmark programs are built with the flags R builds the package with,
# in a tree of their own; compare.R and decode_compare.R then time them
# against ffmpeg's encoder and decoder. threads_write.R and threads_read.R
# time kest_save(), kest_write(), kest_read() and kest_verify() with threads,
# alternatives.R KEST against what a user would pick instead, and import.R
# kest_import() and kest_export() (memory of a 4 GiB stack, speed against
# kest_save() and tiff::writeTIFF()), all from the package as r-install
# leaves it.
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
	Rscript bench/threads_write.R $(BUILD)/bench
	Rscript bench/threads_read.R $(BUILD)/bench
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
