// The add-peer dialog: one address typed by hand joins the known peers of a running torrent,
// and the peer engine connects to it at its next pass.
#pragma once

#include <string>

#include "platform/ui/ui.h"

// Key of the torrent the open dialog adds to; empty while it is closed.
extern std::string AddPeerHash;

// Four decimal octets 0..255, not 0.0.0.0; *dotted gets the address without leading zeros.
bool AddPeer_ParseIp(const std::string& text, std::string* dotted);
// What the address field keeps of a typed text: digits and dots in the shape of four octets (no
// empty group, at most 3 digits a group, at most 3 dots); anything else is dropped.
std::string AddPeer_IpFieldText(const std::string& typed);
// The checks of "OK" and the append; 1 when the dialog is to close, 0 when it stays open (a
// box was shown).
int AddPeer_Confirm(const std::string& ipText, const std::string& portText);

// Opens the dialog over the disabled main window (after AddPeerHash was set).
void Window_OpenAddPeer();
void Window_AddPeerEvents(const ui::Event& e);
