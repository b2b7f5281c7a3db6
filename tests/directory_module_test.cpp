// directory_module_test.cpp - the directory module against a private slapd.
#include <gtest/gtest.h>

#include <string>

#include "support/slapd.h"
#include "support/test_ca.h"

namespace {

using qnt::test::GetTestCa;
using qnt::test::RunCommand;
using qnt::test::ShellQuote;
using qnt::test::Slapd;

class SlapdFixtureTest : public qnt::test::SlapdTest {};

TEST_F(SlapdFixtureTest, LoadsBinaryValuesThatReadBackByteForByte) {
    const auto &ca = GetTestCa();
    std::string why;
    ASSERT_TRUE(slapd().Add(Slapd::CaEntry("cn=Fixture CA", ca.Der("inter"), ca.Der("inter.crl")),
                            &why))
        << why;
    int status = 0;
    std::string out = RunCommand("ldapsearch -x -LLL -o ldif-wrap=no -H ldap://" +
                                     slapd().HostPort() + " -b " +
                                     ShellQuote("cn=Fixture CA," + Slapd::kSuffix) +
                                     " -s base certificateRevocationList",
                                 &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find(ca.B64("inter.crl")), std::string::npos) << out;
}

}  // namespace
