// The socket stand-ins that find the machine's own address: start-up and
// clean-up accounting, the host name into a fixed buffer, host entries in
// the resolver's order, dotted decimal text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/WinSockHooks.h"

namespace {

namespace p = vercano::platform;

// Parses dotted text into the network byte order that s_addr holds. The check is EXPECT because an
// ASSERT needs a void function, so a bad literal marks the test failed but still returns an
// address.
p::IN_ADDR Address(const char* dotted) {
  p::IN_ADDR address;
  EXPECT_EQ(::inet_pton(AF_INET, dotted, &address.s_addr), 1) << dotted;
  return address;
}

// Walks h_addr_list until its null end mark, so the list must be terminated even when it is empty.
// Each text is copied into a string before the next inet_ntoa call, so the result does not depend
// on how long that call's buffer stays valid.
std::vector<std::string> AddressTexts(const p::HOSTENT& entry) {
  std::vector<std::string> texts;
  for (char** item = entry.h_addr_list; *item != nullptr; ++item) {
    p::IN_ADDR address;
    // The item is a char pointer to raw address bytes, so they are copied out rather than read
    // through a cast pointer, which could be misaligned.
    std::memcpy(&address.s_addr, *item, 4);
    texts.emplace_back(p::inet_ntoa(address));
  }
  return texts;
}

// Each test runs inside one start-up, with the system's sources restored
// afterwards.
class WinSockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p::WSADATA data;
    ASSERT_EQ(p::WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_GE(data.wHighVersion, 0x0101);
  }
  // Balances the one start-up made in SetUp. A start-up left standing would break the accounting
  // test, which expects its first clean-up to fail.
  void TearDown() override {
    EXPECT_EQ(p::WSACleanup(), 0);
    p::SetHostNameSource({});
    p::SetResolver({});
  }
};

TEST_F(WinSockTest, TheEntryListsTheResolversAddressesInItsOrder) {
  // The return type is spelled out because the two returns differ in type, and a lambda cannot
  // deduce one from both.
  p::SetResolver([](const std::string& name) -> std::optional<std::vector<p::IN_ADDR>> {
    if (name != "bannerhost") return std::nullopt;
    // These are in neither rising nor falling order, so an entry that sorted its addresses would
    // fail the comparison.
    return std::vector<p::IN_ADDR>{Address("192.168.1.20"), Address("10.0.0.7"),
                                   Address("172.16.5.1")};
  });
  p::HOSTENT* entry = p::gethostbyname("bannerhost");
  ASSERT_NE(entry, nullptr);
  EXPECT_STREQ(entry->h_name, "bannerhost");
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(entry->h_length, 4);
  ASSERT_NE(entry->h_aliases, nullptr);
  EXPECT_EQ(entry->h_aliases[0], nullptr);
  EXPECT_EQ(AddressTexts(*entry),
            (std::vector<std::string>{"192.168.1.20", "10.0.0.7", "172.16.5.1"}));

  // A resolver answer of nullopt means the name is unknown and gives a null entry, unlike an empty
  // list, which still gives an entry.
  EXPECT_EQ(p::gethostbyname("elsewhere"), nullptr);
}

TEST_F(WinSockTest, AnEmptyAddressListIsAnEntryWithoutAddresses) {
  p::SetResolver([](const std::string&) { return std::vector<p::IN_ADDR>{}; });
  p::HOSTENT* entry = p::gethostbyname("lonely");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->h_addr_list, nullptr);
  EXPECT_EQ(entry->h_addr_list[0], nullptr);
}

TEST_F(WinSockTest, EachThreadKeepsItsOwnEntry) {
  p::SetResolver([](const std::string& name) {
    return std::vector<p::IN_ADDR>{Address(name == "first" ? "1.1.1.1" : "2.2.2.2")};
  });
  p::HOSTENT* mine = p::gethostbyname("first");
  ASSERT_NE(mine, nullptr);
  std::vector<std::string> theirs;
  std::thread other([&] {
    // A null entry leaves theirs empty, so the comparison after the join reports it.
    if (p::HOSTENT* entry = p::gethostbyname("second")) theirs = AddressTexts(*entry);
  });
  other.join();
  EXPECT_EQ(theirs, std::vector<std::string>{"2.2.2.2"});
  EXPECT_STREQ(mine->h_name, "first");
  EXPECT_EQ(AddressTexts(*mine), std::vector<std::string>{"1.1.1.1"});
}

TEST_F(WinSockTest, TheSystemResolverKnowsLocalhostOnceEach) {
  p::HOSTENT* entry = p::gethostbyname("localhost");
  ASSERT_NE(entry, nullptr);
  const std::vector<std::string> texts = AddressTexts(*entry);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "127.0.0.1"), texts.end());
  // A repeated address would make the set smaller than the list. Further distinct addresses are
  // allowed.
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
}

// A name fits when its length plus one is at most the buffer length: 63 + 1 = 64 fits and 64 + 1 =
// 65 does not; likewise 5 fits into 6 but not into 5.
TEST_F(WinSockTest, TheHostNameMustFitTheBufferWithItsZeroByte) {
  struct Case {
    std::size_t nameLength;
    int bufferLength;
    bool fits;
  };
  const Case cases[] = {
      {1, 64, true},   {62, 64, true},  {63, 64, true}, {64, 64, false},
      {70, 64, false}, {200, 64, false}, {5, 6, true},  {5, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nameLength << " into " << c.bufferLength);
    const std::string name(c.nameLength, 'h');
    p::SetHostNameSource([name] { return name; });
    // Eight guard bytes follow the length passed to gethostname. For a length of 6 the vector has
    // 14 bytes, and indexes 6 to 13 must still hold '#'.
    std::vector<char> buffer(static_cast<std::size_t>(c.bufferLength) + 8, '#');
    const int result = p::gethostname(buffer.data(), c.bufferLength);
    if (c.fits) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::string(buffer.data()), name);
    } else {
      EXPECT_EQ(result, -1);
    }
    // Nothing is written past the buffer.
    for (std::size_t i = static_cast<std::size_t>(c.bufferLength); i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], '#') << "byte " << i;
    }
  }
}

TEST_F(WinSockTest, TheSystemHostNameIsTheMachines) {
  char expected[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(expected, sizeof expected), 0);
  char buffer[HOST_NAME_MAX + 1];
  ASSERT_EQ(p::gethostname(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, expected);
}

TEST_F(WinSockTest, ANameSourceThatFailsFailsGetHostName) {
  p::SetHostNameSource([] { return std::nullopt; });
  char buffer[64];
  EXPECT_EQ(p::gethostname(buffer, sizeof buffer), -1);
}

// Runs without the fixture, so the conversion is expected to work with no start-up standing.
TEST(WinSockTextTest, DottedDecimalFormOfAnAddress) {
  for (const char* dotted : {"0.0.0.0", "255.255.255.255", "127.0.0.1", "192.168.1.20",
                             "10.200.3.4"}) {
    EXPECT_STREQ(p::inet_ntoa(Address(dotted)), dotted);
  }
}

// Uses no fixture because it must begin with no start-up standing. The counters run on through the
// whole process, so they are compared with the values read here, not with zero.
TEST(WinSockAccountingTest, StartUpsAndCleanUpsAreCountedAndMatched) {
  const int startups = p::WinSockStartupCount();
  const int cleanups = p::WinSockCleanupCount();
  EXPECT_EQ(p::WSACleanup(), -1);  // nothing to clean up
  EXPECT_EQ(p::WinSockCleanupCount(), cleanups);

  p::WSADATA data;
  EXPECT_NE(p::WSAStartup(0x0000, &data), 0);  // no such version
  EXPECT_NE(p::WSAStartup(0x0101, nullptr), 0);
  EXPECT_EQ(p::WinSockStartupCount(), startups);

  // Without a start-up nothing is looked up.
  p::SetResolver([](const std::string&) { return std::vector<p::IN_ADDR>{}; });
  // Both sources would succeed, so the two failures below can come only from the missing start-up.
  p::SetHostNameSource([] { return std::string("box"); });
  char buffer[64];
  EXPECT_EQ(p::gethostname(buffer, sizeof buffer), -1);
  EXPECT_EQ(p::gethostbyname("box"), nullptr);

  ASSERT_EQ(p::WSAStartup(0x0101, &data), 0);
  // Start-ups nest: the second succeeds while the first stands, reports its own requested version,
  // and needs a clean-up of its own.
  ASSERT_EQ(p::WSAStartup(0x0202, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(p::gethostname(buffer, sizeof buffer), 0);
  EXPECT_NE(p::gethostbyname("box"), nullptr);
  EXPECT_EQ(p::WSACleanup(), 0);
  EXPECT_NE(p::gethostbyname("box"), nullptr);  // one start-up still stands
  EXPECT_EQ(p::WSACleanup(), 0);
  EXPECT_EQ(p::WSACleanup(), -1);
  EXPECT_EQ(p::gethostbyname("box"), nullptr);
  // Only successful calls count: two of the four start-up attempts and two of the four clean-ups.
  EXPECT_EQ(p::WinSockStartupCount(), startups + 2);
  EXPECT_EQ(p::WinSockCleanupCount(), cleanups + 2);
  p::SetResolver({});
  p::SetHostNameSource({});
}

}  // namespace
