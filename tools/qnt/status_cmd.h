// status_cmd.h - `qnt status` and `qnt verify` (status_cmd.cpp).
#ifndef QNT_TOOL_STATUS_CMD_H
#define QNT_TOOL_STATUS_CMD_H

#include "cli.h"

namespace cli {

int CmdStatus(Args &args);  // refresh and explain one certificate's status
const char *StatusHelp();
int CmdVerify(Args &args);  // check a foreign certificate; show or set the foreign mode
const char *VerifyHelp();

}  // namespace cli

#endif
