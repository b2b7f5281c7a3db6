// secret_box_test.cpp - sealing secrets under the home's key file: round
// trips, other homes' keys, clear legacy texts, tampering, the key file's
// form and two processes making the key at once.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secret_box.h"
#include "support/db_fixture.h"

namespace {

using qnt_test::TempHome;

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(SecretBox, TextsAndBytesRoundTripInASealedFormWithoutBlanksOrQuotes) {
    TempHome home;
    const std::vector<std::string> texts = {"", "12345678", "pass word 'quoted'",
                                            std::string("nul\0inside", 10),
                                            std::string(3000, 'x')};
    for (const std::string &text : texts) {
        std::string sealed, opened;
        ASSERT_TRUE(qnt::SealText(text, &sealed));
        EXPECT_TRUE(qnt::IsSealed(sealed));
        EXPECT_EQ(sealed.find_first_of(" '\"\n"), std::string::npos) << sealed;
        if (text.size() >= 8) {
            EXPECT_EQ(sealed.find(text), std::string::npos);
        }
        ASSERT_TRUE(qnt::OpenText(sealed, &opened));
        EXPECT_EQ(opened, text);
    }
    // A fresh nonce per seal: the same secret never seals to the same text.
    std::string a, b;
    ASSERT_TRUE(qnt::SealText("same", &a));
    ASSERT_TRUE(qnt::SealText("same", &b));
    EXPECT_NE(a, b);

    std::vector<unsigned char> der(1200);
    for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<unsigned char>(i * 7);
    std::string sealed;
    ASSERT_TRUE(qnt::SealBytes(der.data(), der.size(), &sealed));
    std::vector<unsigned char> back;
    ASSERT_TRUE(qnt::OpenBytes(sealed, &back));
    EXPECT_EQ(back, der);
}

TEST(SecretBox, ClearLegacyTextsPassThrough) {
    TempHome home;
    std::string plain;
    ASSERT_TRUE(qnt::OpenText("12345678", &plain));
    EXPECT_EQ(plain, "12345678");
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(qnt::OpenBytes(std::string("\x30\x82\x01", 3), &bytes));
    EXPECT_EQ(bytes, (std::vector<unsigned char>{0x30, 0x82, 0x01}));
    EXPECT_FALSE(qnt::IsSealed("qs1"));
    // Opening a clear text does not need (or make) a key.
    EXPECT_NE(access(qnt::SecretKeyPath().c_str(), F_OK), 0);
}

TEST(SecretBox, AnotherHomesKeyDoesNotOpenAndTheCacheFollowsTheHome) {
    TempHome first;
    std::string sealed;
    ASSERT_TRUE(qnt::SealText("secret", &sealed));
    std::string plain;
    {
        TempHome second;
        EXPECT_FALSE(qnt::OpenText(sealed, &plain));  // no key at all here
        ASSERT_TRUE(qnt::EnsureSecretKey(nullptr));
        EXPECT_FALSE(qnt::OpenText(sealed, &plain));  // a different key
    }
    ASSERT_TRUE(qnt::OpenText(sealed, &plain));
    EXPECT_EQ(plain, "secret");
}

TEST(SecretBox, DamagedSealedTextsDoNotOpen) {
    TempHome home;
    std::string sealed;
    ASSERT_TRUE(qnt::SealText("a container password", &sealed));
    const std::size_t body = sizeof(qnt::kSealedPrefix) - 1;
    std::vector<std::string> damaged;
    for (std::size_t i = body; i < sealed.size(); i += 5) {
        std::string t = sealed;
        t[i] = t[i] == 'A' ? 'B' : 'A';
        damaged.push_back(t);
    }
    damaged.push_back(sealed.substr(0, sealed.size() - 1));      // cut tag
    damaged.push_back(sealed.substr(0, body + 20));              // shorter than nonce + tag
    damaged.push_back(std::string(qnt::kSealedPrefix));          // nothing after the prefix
    damaged.push_back(sealed.substr(0, body + 4) + "+" + sealed.substr(body + 5));  // not base64url
    damaged.push_back(sealed + "=");
    for (const std::string &t : damaged) {
        std::string plain = "unchanged";
        EXPECT_FALSE(qnt::OpenText(t, &plain)) << t;
    }
}

TEST(SecretBox, KeyFileIs32BytesMode0600AndADamagedOneIsNeverReplaced) {
    TempHome home;
    std::string error;
    ASSERT_TRUE(qnt::EnsureSecretKey(&error)) << error;
    struct stat st;
    ASSERT_EQ(stat(qnt::SecretKeyPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    const std::string key = ReadFile(qnt::SecretKeyPath());
    ASSERT_TRUE(qnt::EnsureSecretKey(&error));
    EXPECT_EQ(ReadFile(qnt::SecretKeyPath()), key);

    // A key file of the wrong size in a fresh home: refused, left alone.
    TempHome other;
    { std::ofstream(qnt::SecretKeyPath()) << "short"; }
    EXPECT_FALSE(qnt::EnsureSecretKey(&error));
    EXPECT_FALSE(error.empty());
    std::string sealed;
    EXPECT_FALSE(qnt::SealText("x", &sealed));
    EXPECT_EQ(ReadFile(qnt::SecretKeyPath()), "short");
}

// Several processes that find no key at once all end with the same key:
// whatever each of them sealed opens in the parent.
TEST(SecretBox, ProcessesRacingToMakeTheKeyEndWithOneKey) {
    TempHome home;
    constexpr int kChildren = 6;
    int start[2], results[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(start[1]);
            char go;
            if (read(start[0], &go, 1) < 0) _exit(2);  // returns at end of file
            std::string sealed;
            if (!qnt::SealText("child " + std::to_string(i), &sealed)) _exit(3);
            sealed += '\n';
            // One write of less than PIPE_BUF bytes is atomic.
            _exit(write(results[1], sealed.data(), sealed.size()) ==
                          static_cast<ssize_t>(sealed.size())
                      ? 0
                      : 4);
        }
        pids.push_back(pid);
    }
    close(start[0]);
    close(results[1]);
    close(start[1]);  // end of file releases every child at once
    std::string all;
    char buf[512];
    ssize_t n;
    while ((n = read(results[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    close(results[0]);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::istringstream lines(all);
    std::string line;
    int opened = 0;
    while (std::getline(lines, line)) {
        std::string plain;
        EXPECT_TRUE(qnt::OpenText(line, &plain)) << line;
        ++opened;
    }
    EXPECT_EQ(opened, kChildren);
    // No temporary files left behind.
    for (const auto &entry : std::filesystem::directory_iterator(home.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".secret.key."), std::string::npos);
    }
}

}  // namespace
