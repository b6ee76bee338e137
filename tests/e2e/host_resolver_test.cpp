// What the host's name service does to the program: a name server that never
// answers costs each try no more than the connect limit, and the next try
// begins on time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e/fault_support.h"

namespace fendrel::test {
namespace {

// A name server that takes the queries and never answers, with glibc told
// to wait 15 seconds for each of 5 attempts: getaddrinfo() returns after 75
// seconds, long past the 30-second connect limit. The first try is given up
// at that limit ("Resolving timed out ..."); libcurl then must not wait for
// the resolver thread, which would hold the driver thread, and every
// transfer on it, until getaddrinfo() returns. So the second try, after a
// back-off of 3 to 6 seconds, begins well within 45 seconds; the run is
// stopped there (its four tries would take two minutes and more).
TEST(SilentNameServer, EndsATryAtTheConnectLimitAndBeginsTheNextOnTime) {
  ScratchDir dir;
  const std::string file = dir.write("report.bin", pattern_bytes(1000));
  const std::string resolv_conf = dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:15 attempts:5\n");
  const std::string url = "http://account.blob.silent-name-server.test/" + std::string(kContainer) +
                          "?sv=2020-10-02&se=2030-01-01T00%3A00%3A00Z&sr=c&sp=cw&sig=" + std::string(kSig);
  std::vector<std::string> argv = {"/usr/bin/unshare", "--net", "--mount"};
  if (::geteuid() != 0) argv.push_back("--map-root-user");
  for (std::string arg :
       {std::string(FENDREL_SILENT_NAME_SERVER), resolv_conf, std::string(FENDREL_TEST_BINARY), "--url=" + url, file}) {
    argv.push_back(arg);
  }
  ProgramOptions options;
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    options.env[v] = std::nullopt;
  }
  options.env["FENDRELUPLOAD_LOG"] = "all";
  options.timeout = std::chrono::seconds(45);

  ProgramResult result = run_program(argv, options);

  ASSERT_EQ(result.err.find("silent-name-server:"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("=====> Try=2 "), std::string::npos) << "no second try within 45 seconds:\n" << result.err;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(result.err, first, std::regex(R"(REQUEST/RESPONSE \(Try=1/([0-9.]+)s,)")))
      << "no end of the first try within 45 seconds:\n"
      << result.err;
  const double seconds = std::stod(first[1]);
  EXPECT_GE(seconds, 30.0) << result.err;
  EXPECT_LT(seconds, 32.0) << result.err;
  const std::size_t try_two = result.err.find("=====> Try=2 ");
  EXPECT_LT(result.err.find("Resolving timed out after 30000 milliseconds"), try_two) << result.err;
  EXPECT_EQ(result.err.find(std::string(kSig)), std::string::npos);
}

}  // namespace
}  // namespace fendrel::test
