// This machine's own address, as the CGI banner thread puts it into the CGI
// address: the last address the host name resolves to, with the socket
// library's start-up always matched by one clean-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/LocalAddress.h"
#include "vercano/Hilo.h"
#include "platform/testing/WinSockHooks.h"

namespace vercano {
namespace {

namespace p = platform;

// inet_pton returns 1 only for a well-formed dotted address, so a typing slip in a table row shows
// up here with its text and not as a puzzling mismatch later.
p::IN_ADDR Address(const char* dotted) {
  p::IN_ADDR address;
  EXPECT_EQ(inet_pton(AF_INET, dotted, &address.s_addr), 1) << dotted;
  return address;
}

struct LocalIPCase {
  const char* name;
  std::optional<std::string> hostName;                // nullopt: no name can be read
  std::optional<std::vector<const char*>> addresses;  // nullopt: the name does not resolve
  std::string expected;
  // False for the rows where LocalIP must give up before the lookup: no host name, or one too
  // long.
  bool resolverAsked;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LocalIPCase; without it a failing row is printed as raw bytes.
void PrintTo(const LocalIPCase& c, std::ostream* out) { *out << c.name; }

class LocalIP : public testing::TestWithParam<LocalIPCase> {
 protected:
  // Runs even when an ASSERT has left the test body early, which a reset at the end of the body
  // would not.
  void TearDown() override {
    testsupport::UseRealLocalAddress();
  }
};

TEST_P(LocalIP, GivesLastAddressAndCleansUp) {
  const LocalIPCase& c = GetParam();
  std::vector<std::string> asked;
  p::SetHostNameSource([&c] { return c.hostName; });
  // Records each name asked for. A nullopt result is a failed lookup, an empty list a name without
  // addresses; both must end in an empty string.
  p::SetResolver([&c, &asked](const std::string& name) -> std::optional<std::vector<p::IN_ADDR>> {
    asked.push_back(name);
    if (!c.addresses) return std::nullopt;
    std::vector<p::IN_ADDR> list;
    for (const char* dotted : *c.addresses) list.push_back(Address(dotted));
    return list;
  });

  // Only differences are compared, so start-ups made by earlier tests in the same program do not
  // count.
  const int startups = p::WinSockStartupCount();
  const int cleanups = p::WinSockCleanupCount();
  EXPECT_EQ(THilo::LocalIP(), c.expected);
  EXPECT_EQ(p::WinSockStartupCount() - startups, 1);
  EXPECT_EQ(p::WinSockCleanupCount() - cleanups, 1);

  if (c.resolverAsked) {
    // Has to be fatal: the next line reads asked[0], which does not exist if the resolver was
    // never called.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], *c.hostName);
  } else {
    EXPECT_TRUE(asked.empty());
  }
}

// The two lengths on either side of the limit: 63 characters are looked up, 64 give an empty
// result without a lookup.
const std::string kName63(63, 'h');
const std::string kName64(64, 'h');

INSTANTIATE_TEST_SUITE_P(
    Hosts, LocalIP,
    testing::Values(
        LocalIPCase{"OneAddress", "banner-host", std::vector{"192.168.10.4"}, "192.168.10.4", true},
        LocalIPCase{"SeveralAddressesLastWins", "multi",
                    std::vector{"10.0.0.1", "172.16.5.9", "192.168.1.77"}, "192.168.1.77", true},
        LocalIPCase{"EmptyAddressList", "lonely", std::vector<const char*>{}, "", true},
        LocalIPCase{"NameDoesNotResolve", "unknown", std::nullopt, "", true},
        LocalIPCase{"NoHostName", std::nullopt, std::vector{"10.0.0.1"}, "", false},
        LocalIPCase{"NameOf63Fits", kName63, std::vector{"10.1.2.3"}, "10.1.2.3", true},
        LocalIPCase{"NameOf64TooLong", kName64, std::vector{"10.1.2.3"}, "", false}),
    [](const testing::TestParamInfo<LocalIPCase>& param) { return std::string(param.param.name); });

TEST(LocalIPRepeated, EveryCallBalancesItsStartUp) {
  testsupport::UseLocalAddress("h", "127.0.0.9");
  const int startups = p::WinSockStartupCount();
  const int cleanups = p::WinSockCleanupCount();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(THilo::LocalIP(), "127.0.0.9");
  EXPECT_EQ(p::WinSockStartupCount() - startups, 5);
  EXPECT_EQ(p::WinSockCleanupCount() - cleanups, 5);
  testsupport::UseRealLocalAddress();
}

}  // namespace
}  // namespace vercano
