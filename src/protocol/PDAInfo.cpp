/*
 * Builds one log line from the device's fields, each in a short bracketed tag and passed through
 * EscapeControls.
 */
#include "protocol/PDAInfo.h"

#include "base/Zel_Lib.h"

std::string TZelPDAInfo::LogText() const {
    return "sw[" + EscapeControls(SWVersion) + "] un[" + EscapeControls(UserName) + "] sn[" +
           EscapeControls(SerialNumber) + "] mo[" + EscapeControls(Model) + "] os[" +
           EscapeControls(OperatingSystem) + "] st[" + EscapeControls(Software) + "]";
}
