// The public headers in a host that includes the system's headers first:
// the names the system makes macros (INFINITE, WM_*, MB_OK, IDOK,
// INTERNET_*, MessageBox, DeleteFile, s_addr) still compile and reach the
// layer's own calls.
#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/TempDir.h"
#include "vercano/Hilo.h"
#include "vercano/HiloBanner.h"
#include "vercano/Vercano.h"
#include "vercano/platform/Browser.h"
#include "vercano/platform/Classes.h"
#include "vercano/platform/Forms.h"
#include "vercano/platform/Http.h"
#include "vercano/platform/SysUtils.h"
#include "vercano/platform/WinInet.h"
#include "vercano/platform/WinSock.h"
#include "vercano/platform/Windows.h"
#include "vercano/webbanner.h"

namespace {

namespace p = vercano::platform;

TEST(WindowsHeadersTest, MessageBoxReachesTheApplicationsPresenter) {
  p::UINT seenFlags = 7;
  p::Application->SetMessageBoxPresenter(
      [&](const p::AnsiString&, const p::AnsiString&, p::UINT flags) {
        seenFlags = flags;
        return IDOK;
      });
  // MessageBox is the system's macro for MessageBoxA here.
  EXPECT_EQ(p::Application->MessageBox("text", "caption", MB_OK), IDOK);
  EXPECT_EQ(seenFlags, static_cast<p::UINT>(MB_OK));
  p::Application->SetMessageBoxPresenter({});
}

TEST(WindowsHeadersTest, DeleteFileIsTheLayersOwn) {
  vercano::testsupport::TempDir dir;
  const std::filesystem::path file = dir.Write("gone.txt", "x");
  // DeleteFile is the system's macro for DeleteFileA here.
  EXPECT_TRUE(p::DeleteFile(file.string()));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(WindowsHeadersTest, TheSystemsMacrosStandForTheLayersValues) {
  p::IN_ADDR address;
  address.s_addr = htonl(0x7F000001);  // the system's macro: S_un.S_addr
  EXPECT_STREQ(p::inet_ntoa(address), "127.0.0.1");
  const p::MSG message{0, WM_KEYDOWN, VK_SPACE, 0, 0};
  EXPECT_EQ(message.message, 0x0100u);
  EXPECT_EQ(static_cast<p::DWORD>(INFINITE), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<p::DWORD>(INTERNET_FLAG_RELOAD), 0x80000000u);
  EXPECT_EQ(static_cast<p::DWORD>(INTERNET_OPEN_TYPE_PRECONFIG), 0u);
}

}  // namespace
