/*
 * Builds one log line of the session: its number, then its text fields passed through
 * EscapeControls.
 */
#include "protocol/PDASession.h"

#include "base/Zel_Lib.h"

std::string TZelPDASession::LogText() const {
    return "sn[" + std::to_string(SessionNumber) + "] pt[" + EscapeControls(PluginName) + "] pv[" +
           EscapeControls(PluginVersion) + "] sn[" + EscapeControls(SessionName) + "]";
}
