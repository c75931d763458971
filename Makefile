# Thin front over CMake: `make test` builds and runs every test, `make run` starts the server.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build test check run clean

all: build

# Installs the Debian packages a fresh machine lacks (or says what to run).
deps:
	tools/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD)

# The tests also need Chromium and npm (the real-browser test installs its
# npm packages itself) and promtool; the container tests podman and
# mmdebstrap.
test: build
	tools/install-deps --test --image
	cd $(BUILD) && ctest --output-on-failure

# The unit tests alone (the `unit` label): the inner loop while working.
check: build
	cd $(BUILD) && ctest --output-on-failure -L unit

run: build
	./$(BUILD)/app/tolmane

clean:
	rm -rf $(BUILD)
