#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/LocalServer.h"
#include "testsupport/TestPKI.h"

// The base of tests that talk to local HTTPS servers: a throw-away PKI made once for the test
// suite, and servers that live until the end of the test, after the test's own members (the
// clients) have gone.
class OVLocalServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::filesystem::temp_directory_path() /
              ("ov-pki-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_suite()->name());
    pki_ = new TestPKI(folder_);
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  static TestPKI& pki() { return *pki_; }

  static LocalServer::Options serverOptions(const TestPKI::Credential& identity) {
    LocalServer::Options options;
    options.identity = identity;
    return options;
  }

  // A server on `options` (by default the PKI's server identity) for the rest of the test.
  LocalServer& serve(const LocalServer::Options& options) {
    servers_.push_back(std::make_unique<LocalServer>(options));
    return *servers_.back();
  }
  LocalServer& serve(const TestPKI::Credential& identity) { return serve(serverOptions(identity)); }
  LocalServer& serve() { return serve(pki().server()); }

 private:
  static inline std::filesystem::path folder_;
  static inline TestPKI* pki_ = nullptr;
  std::vector<std::unique_ptr<LocalServer>> servers_;
};
