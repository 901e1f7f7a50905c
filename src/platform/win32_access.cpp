// Folders private to the user on Windows, the form of mode 0700 here: an explicit access list,
// protected from its parent's, that grants the user, SYSTEM and the Administrators group and no
// one else. A folder made with no access list of its own takes its parent's, which for a shared
// TEMP grants other users too.
#include "platform/win32_platform.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace kp::platform::win32 {
namespace {

using LocalPtr = std::unique_ptr<void, decltype(&::LocalFree)>;

PSID user_sid(const std::vector<unsigned char>& record) {
  return record.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(record.data())->User.Sid;
}

// Inherited by files and folders inside (OICI): what the installer file gets.
std::expected<LocalPtr, Failure> private_descriptor() {
  const auto user = token_record(TokenUser);
  if (user.empty()) return std::unexpected(last_error());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user_sid(user), &text)) return std::unexpected(last_error());
  const LocalPtr owned_text(text, &::LocalFree);
  const std::wstring sddl = std::wstring(L"D:P(A;OICI;FA;;;") + text + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(last_error());
  }
  return LocalPtr(descriptor, &::LocalFree);
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  return ::CreateWellKnownSid(type, nullptr, buffer, &size) && ::EqualSid(sid, buffer);
}

// Every entry that grants anything names the user, this process's default owner (the
// Administrators group when elevated), SYSTEM or Administrators. Entries that deny are harmless;
// grants of other kinds (object, callback, conditional) are not judged and so not accepted.
bool grants_only_user_system_admins(PACL acl) {
  if (acl == nullptr) return false;  // a null access list grants everyone everything
  const auto user = token_record(TokenUser);
  const auto owner = token_record(TokenOwner);
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(acl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
    const bool known = (!user.empty() && ::EqualSid(sid, user_sid(user))) ||
                       (!owner.empty() && ::EqualSid(sid, reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner)) ||
                       is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid);
    if (!known) return false;
  }
  return true;
}

bool has_private_access_list(HANDLE folder) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const LocalPtr owned(descriptor, &::LocalFree);
  return grants_only_user_system_admins(acl);
}

}  // namespace

std::expected<void, Failure> create_private_directory(const Path& path) {
  auto descriptor = private_descriptor();
  if (!descriptor) return std::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor->get();
  if (!::CreateDirectoryW(path.c_str(), &attributes)) return std::unexpected(last_error());
  return {};
}

std::expected<void, Failure> make_access_private(const Path& folder) {
  // The folder itself, never what a link there points to.
  Handle handle(::CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return std::unexpected(last_error());
  if (has_private_access_list(handle.get())) return {};
  auto descriptor = private_descriptor();
  if (!descriptor) return std::unexpected(descriptor.error());
  PACL acl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  if (!::GetSecurityDescriptorDacl(descriptor->get(), &present, &acl, &defaulted)) return std::unexpected(last_error());
  const DWORD set = ::SetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      acl, nullptr);
  if (set != ERROR_SUCCESS) return std::unexpected(Failure::from_windows(set));
  if (!has_private_access_list(handle.get())) {
    return std::unexpected(Failure("the folder's access list grants others", std::errc::permission_denied));
  }
  return {};
}

}  // namespace kp::platform::win32
