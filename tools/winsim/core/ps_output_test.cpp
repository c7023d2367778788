/*
 * Pins the exact text of the PowerShell output helpers, so a change in spacing, escapes or line
 * ends fails here.
 */
#include "core/ps_output.h"

#include <gtest/gtest.h>

namespace winsim {
namespace {

TEST(PsJson, WritesAsWindowsPowerShellDoes) {
  Json o = Json::object();
  o["Name"] = "O'Brien <&>";
  o["State"] = 2;
  // An object inside an array inside an object makes write recurse, so the indented form below
  // reaches 12 spaces.
  o["Disks"] = Json::array({Json{{"Path", "D:\\a"}}});
  EXPECT_EQ(psJson(o, true),
            "{\"Name\":\"O\\u0027Brien \\u003c\\u0026\\u003e\",\"State\":2,\"Disks\":[{\"Path\":\"D:\\\\a\"}]}");
  EXPECT_EQ(psJson(o, false),
            "{\r\n"
            "    \"Name\":  \"O\\u0027Brien \\u003c\\u0026\\u003e\",\r\n"
            "    \"State\":  2,\r\n"
            "    \"Disks\":  [\r\n"
            "        {\r\n"
            "            \"Path\":  \"D:\\\\a\"\r\n"
            "        }\r\n"
            "    ]\r\n"
            "}");
}

TEST(PsJson, PipelineGivesNothingOneObjectOrAnArray) {
  EXPECT_EQ(psJsonPipeline({}, true), "");
  EXPECT_EQ(psJsonPipeline({Json{{"a", 1}}}, true), "{\"a\":1}\r\n");
  EXPECT_EQ(psJsonPipeline({Json{{"a", 1}}, Json{{"a", 2}}}, true), "[{\"a\":1},{\"a\":2}]\r\n");
  EXPECT_EQ(psJson(Json{{"v", nullptr}, {"t", true}, {"s", "ü"}}, true), "{\"v\":null,\"t\":true,\"s\":\"ü\"}");
}

TEST(PsError, HasTheCmdletPrefixAndThePositionBlock) {
  std::string e = psError("Get-VM", "Hyper-V was unable to find a virtual machine with id \"x\".", "Get-VM -Id 'x'",
                          "InvalidArgument: (x:Guid) [Get-VM], VirtualizationException",
                          "InvalidParameter,Microsoft.HyperV.PowerShell.Commands.GetVM");
  // rfind with position 0 can match at the start alone, so this tests the prefix.
  EXPECT_EQ(e.rfind("Get-VM : Hyper-V was unable", 0), 0u);
  EXPECT_NE(e.find("\r\nAt line:1 char:1\r\n+ Get-VM -Id 'x'\r\n"), std::string::npos);
}

}  // namespace
}  // namespace winsim
