/*
 * Runs the modal dialog that takes a typed address and port and appends them as a peer to the
 * torrent whose info hash equals AddPeerHash. The address text is filtered on each edit; OK or
 * Enter passes both texts to the confirm step, whose 1 closes the dialog and whose 0 leaves it
 * open for a correction. AddPeerHash must be set before the dialog opens and is cleared when it
 * closes. The torrent list is read and changed under TorrentListMutex.
 */
#include "gui/add_peer.h"

#include <cstdint>

#include "core/globals.h"
#include "core/misc.h"
#include "gui/controls.h"
#include "platform/ui/form.h"

std::string AddPeerHash;

namespace {

constexpr const char* kTitle = "Добавление пира";

}  // namespace

bool AddPeer_ParseIp(const std::string& text, std::string* dotted) {
  std::string out;
  // The OR of the four octets is 0 only when every one of them is 0.
  uint32_t any = 0;
  size_t i = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    uint32_t v = 0;
    // Three digits keep v at 999 or less; a fourth digit is left unread and then fails the test
    // for a dot or for the end of the text.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
      v = v * 10 + static_cast<uint32_t>(text[i++] - '0');
    if (i == start || v > 255) return false;
    any |= v;
    if (octet > 0) out += '.';
    out += std::to_string(v);
  }
  // 0.0.0.0 would reach this very machine on Linux.
  if (i != text.size() || any == 0) return false;
  *dotted = out;
  return true;
}

int AddPeer_Confirm(const std::string& ipText, const std::string& portText) {
  std::string ip;
  if (!AddPeer_ParseIp(ipText, &ip)) {
    ui::MessageBox("Укажите IP адрес пира.", kTitle, ui::BoxIcon::Warning);
    return 0;
  }
  uint32_t port = 0;
  // Five digits keep port at 99999 or less. A longer text may wrap the unsigned sum below, but
  // digits is already false by then.
  bool digits = !portText.empty() && portText.size() <= 5;
  for (char c : portText) {
    if (c < '0' || c > '9') digits = false;
    else port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!digits || port < 1 || port > 65535) {
    ui::MessageBox("Укажите корректный номер порта пира.", kTitle, ui::BoxIcon::Warning);
    return 0;
  }
  if (AddPeerHash.empty()) return 1;
  // A busy list for 800 ms closes the dialog without adding, as an empty key does.
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 800)) return 1;
  bool duplicate = false;
  for (TorrentEntry& e : Torrents) {
    if (e.Meta.InfoHash != AddPeerHash) continue;
    for (const PeerAddress& a : e.PeerAddresses)
      if (a.Ip == ip && a.Port == port) duplicate = true;
    if (duplicate) break;
    PeerAddress a;
    a.Ip = ip;
    a.IpNumber = static_cast<int32_t>(Misc_IpToLong(ip));
    a.Port = static_cast<uint16_t>(port);
    a.TrackerId = -1;
    a.FlagIcon = -1;
    e.PeerAddresses.push_back(std::move(a));
  }
  // Released before the message box, so the list is not held while the user reads it.
  TorrentListMutex.unlock();
  if (duplicate) {
    ui::MessageBox("Добавляемый пир уже есть в списке.", kTitle, ui::BoxIcon::Warning);
    return 0;
  }
  return 1;
}

std::string AddPeer_IpFieldText(const std::string& typed) {
  std::string out;
  int dots = 0, digits = 0;
  for (char ch : typed) {
    if (ch >= '0' && ch <= '9') {
      if (digits == 3) continue;
      ++digits;
      out += ch;
    } else if (ch == '.' && digits > 0 && dots < 3) {
      ++dots;
      digits = 0;
      out += ch;
    }
  }
  return out;
}

// ---- the dialog ------------------------------------------------------------------------------

namespace {

enum AddPeerControl { IdIpCaption = 1, IdIp, IdPortCaption, IdPort, IdOk, IdCancel };

using Ctl = ui::FormControl;

void CloseDialog() {
  ui::DestroyWindow(AddPeerDialog);
  AddPeerHash.clear();
}

}  // namespace

void Window_OpenAddPeer() {
  if (ui::WindowBuilt(AddPeerDialog)) return;
  using K = ui::ControlKind;
  ui::Form f;
  f.kind = AddPeerDialog;
  f.title = kTitle;
  f.width = 302;
  f.height = 89;
  f.owner = MainWindow;
  f.modal = true;
  f.controls = {
      Ctl(K::Static, IdIpCaption, 5, 20, 30, 15, "IP:", ui::FlagRight),
      Ctl(K::Edit, IdIp, 40, 15, 135, 20, ""),
      Ctl(K::Static, IdPortCaption, 185, 20, 55, 15, "Порт:", ui::FlagRight),
      Ctl(K::Edit, IdPort, 245, 15, 50, 20, "", ui::FlagDigits),
      Ctl(K::Button, IdOk, 75, 55, 70, 25, "OK", ui::FlagDefault),
      Ctl(K::Button, IdCancel, 170, 55, 70, 25, "Отмена", ui::FlagCancel),
  };
  // Index 1 is the IdIp field only by its place in the list above; a control inserted before it
  // shifts the index.
  f.controls[1].maximum = 15;  // the longest address, "255.255.255.255"
  ui::FormOpen(f);
  ui::WindowShow(AddPeerDialog, true);
  ui::ControlFocus(ui::Control(AddPeerDialog, IdIp));
}

void Window_AddPeerEvents(const ui::Event& e) {
  if (!ui::WindowBuilt(AddPeerDialog)) return;  // an event queued before it closed
  if (e.kind == ui::EventClose ||
      (e.kind == ui::EventClick && e.control == ui::Control(AddPeerDialog, IdCancel)) ||
      (e.kind == ui::EventKey && e.command == ui::KeyEscape)) {
    CloseDialog();
    return;
  }
  // An address field: what cannot belong to an address is taken out as it is typed.
  if (e.kind == ui::EventEditChange && e.control == ui::Control(AddPeerDialog, IdIp)) {
    const std::string now = ui::GetText(e.control);  // the newest text, not the event's
    const std::string kept = AddPeer_IpFieldText(now);
    // Written back only when something was dropped. Filtering a filtered text changes nothing, so
    // a change event raised by this write would end here.
    if (kept != now) ui::SetText(e.control, kept);
    return;
  }
  const bool ok = (e.kind == ui::EventClick && e.control == ui::Control(AddPeerDialog, IdOk)) ||
                  (e.kind == ui::EventKey && e.command == ui::KeyEnter);
  if (ok && AddPeer_Confirm(ui::GetText(ui::Control(AddPeerDialog, IdIp)),
                      ui::GetText(ui::Control(AddPeerDialog, IdPort))))
    CloseDialog();
}
