// A private file on Windows is one only the daemon's user can open: its
// access list holds that user alone and inherits nothing from the folder.
#include "platform/private_file.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <memory>
#include <vector>

#include "platform/os_error.h"
#include "platform/windows/wide.h"

namespace platform {
namespace {

tolvane::Error LastError(const std::string& context) {
  return OsError(context, static_cast<int>(GetLastError()));
}

// The user the process runs as, in a buffer that holds its SID.
tolvane::Result<std::vector<BYTE>> CurrentUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return tolvane::Fail(LastError("OpenProcessToken"));
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  bool ok = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return tolvane::Fail(OsError("GetTokenInformation", static_cast<int>(err)));
  return buffer;
}

}  // namespace

tolvane::Status KeepPrivate(const std::string& path, bool create) {
  std::wstring wide = windows::Widen(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (!create && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)) return {};
    if (!create) return tolvane::Fail(OsError("open " + path, static_cast<int>(err)));
  }
  auto user = CurrentUser();
  if (!user) return tolvane::Fail(user.error());
  PSID sid = reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid;

  // The user alone, with every right; nothing inherited.
  DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  std::vector<BYTE> acl_buffer(acl_size);
  PACL acl = reinterpret_cast<PACL>(acl_buffer.data());
  if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) {
    return tolvane::Fail(LastError("InitializeAcl"));
  }

  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Created with that list from its first moment, so nobody else can open
    // it in between.
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    SECURITY_ATTRIBUTES security{sizeof security, &descriptor, FALSE};
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &security,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return tolvane::Fail(LastError("open " + path));
    CloseHandle(file);
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // What is not a plain file is not ours to change.
    return {};
  }

  // Files of other users are not ours to change either.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR held = nullptr;
  DWORD err = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                    &owner, nullptr, nullptr, nullptr, &held);
  if (err != ERROR_SUCCESS) return tolvane::Fail(OsError("stat " + path, static_cast<int>(err)));
  bool ours = owner != nullptr && EqualSid(owner, sid);
  LocalFree(held);
  if (!ours) return {};

  err = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, acl, nullptr);
  if (err != ERROR_SUCCESS) return tolvane::Fail(OsError("chmod " + path, static_cast<int>(err)));
  return {};
}

}  // namespace platform
