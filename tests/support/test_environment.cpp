// Gives every test the paths it needs (programs, fixtures) as environment variables, unless the
// caller set them already: tests run the same from ctest, from a shell or under a debugger.
#include <cstdlib>

namespace {

struct TestEnvironment {
    TestEnvironment() {
        ::setenv("TW_FIXTURES_DIR", TW_DEFAULT_FIXTURES_DIR, 0);
        ::setenv("TW_E2E_DIR", TW_DEFAULT_E2E_DIR, 0);
        ::setenv("TW_BUILD_DIR", TW_DEFAULT_BUILD_DIR, 0);
        ::setenv("TW_PROXY_BIN", TW_DEFAULT_PROXY_BIN, 0);
        if (*TW_DEFAULT_MCP_BIN) ::setenv("TW_MCP_BIN", TW_DEFAULT_MCP_BIN, 0);
    }
};

const TestEnvironment environment;

}  // namespace
