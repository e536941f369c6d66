# Two commands do the whole set-up on a fresh Debian or Ubuntu machine:
#   make run    installs what is missing, builds, and starts the game
#   make test   installs what is missing, builds, and runs every test
BUILD ?= build
WERROR ?= OFF
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

FUZZ_SECONDS ?= 60

.PHONY: run test build deps test-deps configure clean test-sanitize fuzz web web-serve install deb

# run builds the game alone, not the tests and benchmarks.
run: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target zindrel
	./$(BUILD)/zindrel

# ctest runs inside the build folder (its --test-dir needs CMake 3.20; the
# project asks for 3.16), with up to four tests a processor, as much as each
# keeps the processors busy (tools/ctest-resources.sh, tests/CMakeLists.txt).
test: test-deps build
	jobs=$$(tools/ctest-resources.sh $(BUILD)/ctest-resources.json $(JOBS)) && \
	  cd $(BUILD) && ctest --output-on-failure -j $$jobs --resource-spec-file ctest-resources.json

deps:
	@tools/install-deps.sh build

test-deps:
	@tools/install-deps.sh test

configure:
	cmake -S . -B $(BUILD) -DZINDREL_WERROR=$(WERROR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The whole test suite again, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
test-sanitize: test-deps
	WERROR=$(WERROR) tools/sanitize.sh build-asan

# Each libFuzzer harness for FUZZ_SECONDS seconds (built with clang).
fuzz: test-deps
	@tools/install-deps.sh fuzz
	tools/fuzz.sh $(FUZZ_SECONDS)

# The game in a web page: the site in build-web/ (index.html with its script and wasm)
# (Debian's emscripten), and a server for it on 127.0.0.1.
WEB_BUILD ?= build-web
WEB_PORT ?= 8000

web:
	@tools/install-deps.sh web
	JOBS=$(JOBS) tools/web-build.sh $(WEB_BUILD) $(WERROR)

web-serve: web
	/usr/bin/python3 tools/web_serve.py $(WEB_BUILD) $(WEB_PORT)

# Install into PREFIX (DESTDIR is honoured); the Debian package from debian/
# into $(BUILD)/deb.
PREFIX ?= /usr/local

install: deps build
	cmake --install $(BUILD) --prefix $(PREFIX)

deb:
	@tools/install-deps.sh package
	tools/build-deb.sh $(BUILD)/deb
	lintian $(BUILD)/deb/*.changes

clean:
	rm -rf $(BUILD) build-asan build-fuzz $(WEB_BUILD)
