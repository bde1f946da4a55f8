// The server's address file: written whole and private, read only while
// its server runs, removed only by its own server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client/address_file.h"
#include "support/support.h"

using namespace fl;
using namespace fl::client;

namespace {

TEST(AddressFile, RoundTripPrivateAndOwnedByItsServer) {
  test::TempDir dir;
  ServerAddress a{int(getpid()), 20443, "https", "/etc/fl/cert.pem"};
  ASSERT_TRUE(WriteAddressFile(dir.str(), a));
  struct stat st;
  ASSERT_EQ(stat((dir.path() / kAddressFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadAddressFile(dir.str());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, 20443);
  EXPECT_EQ(back->scheme, "https");
  EXPECT_EQ(back->certFile, "/etc/fl/cert.pem");
  // Another server's stop leaves it alone; its own removes it.
  RemoveAddressFile(dir.str(), a.pid + 1);
  EXPECT_TRUE(ReadAddressFile(dir.str()));
  RemoveAddressFile(dir.str(), a.pid);
  EXPECT_FALSE(ReadAddressFile(dir.str()));
}

TEST(AddressFile, IgnoredWhenItsServerIsGoneOrItDoesNotRead) {
  test::TempDir dir;
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::vector<std::string> contents = {
      "{\"pid\":" + std::to_string(gone) + ",\"port\":20001,\"scheme\":\"http\"}",
      "not json",
      "{\"pid\":" + std::to_string(getpid()) + ",\"port\":70000}",
      "{\"pid\":\"1\",\"port\":20001}",
      "[1,2]",
  };
  for (const auto& c : contents) {
    dir.Write(kAddressFileName, c);
    EXPECT_FALSE(ReadAddressFile(dir.str())) << c;
  }
  // Any scheme but https reads as http.
  dir.Write(kAddressFileName, "{\"pid\":" + std::to_string(getpid()) + ",\"port\":20001,\"scheme\":\"gopher\"}");
  EXPECT_EQ(ReadAddressFile(dir.str())->scheme, "http");
}

}  // namespace
