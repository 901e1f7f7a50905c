// The Win32 half of the platform layer: wide-character calls throughout, UTF-16 converted to
// and from UTF-8 right at the boundary, and GetLastError turned into a Failure where it occurs.
#include "platform/win32_platform.hpp"

#include <aclapi.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "platform/platform.hpp"
#include "platform/web_address.hpp"

namespace kp::platform {
namespace win32 {

namespace {

// MultiByteToWideChar, or nullopt when it refuses the text (only with MB_ERR_INVALID_CHARS).
std::optional<std::wstring> to_utf16(std::string_view utf8, DWORD flags) {
  if (utf8.empty()) return std::wstring();
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(utf8.size());
  const int needed = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, out.data(), needed) != needed) return std::nullopt;
  return out;
}

// WideCharToMultiByte, or nullopt when it refuses the text (only with WC_ERR_INVALID_CHARS).
std::optional<std::string> to_utf8(std::wstring_view utf16, DWORD flags) {
  if (utf16.empty()) return std::string();
  if (utf16.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  const int size = static_cast<int>(utf16.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  if (::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), needed, nullptr, nullptr) != needed) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::wstring> widen(std::string_view utf8) { return to_utf16(utf8, MB_ERR_INVALID_CHARS); }
std::optional<std::string> narrow(std::wstring_view utf16) { return to_utf8(utf16, WC_ERR_INVALID_CHARS); }
// Only text too long for the converter fails without the strict flags.
std::wstring widen_lenient(std::string_view utf8) { return to_utf16(utf8, 0).value_or(std::wstring()); }
std::string narrow_lenient(std::wstring_view utf16) { return to_utf8(utf16, 0).value_or(std::string()); }

// ShellExecuteW's result codes at or below 32, as the Win32 errors they stand for.
static DWORD shell_execute_error(INT_PTR code) {
  switch (code) {
    case 0: return ERROR_OUTOFMEMORY;
    case SE_ERR_SHARE: return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC: return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY: return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND: return ERROR_DLL_NOT_FOUND;
    default: return static_cast<DWORD>(code);  // 2, 3, 5, 8, 11 are the Win32 codes themselves
  }
}

// One SID-bearing record of the process token (TokenUser or TokenOwner), kept in its own buffer.
std::vector<unsigned char> token_record(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> record(size);
  if (size == 0 || !::GetTokenInformation(token, kind, record.data(), size, &size)) record.clear();
  ::CloseHandle(token);
  return record;
}


std::expected<HANDLE, Failure> create_process(const Path& program) {
  // An absolute path, quoted, as the whole command line: with no application name given, a
  // quoted full path is taken exactly as written, with no search and no ".exe" appended, and
  // the started program sees that same text as its argv[0].
  const auto absolute = win32::absolute(program);
  if (!absolute) return std::unexpected(absolute.error());
  std::wstring command_line = L"\"" + absolute->native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handle is inherited: a leaked socket or file handle would live as long as the child.
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
    return std::unexpected(last_error());
  }
  ::CloseHandle(info.hThread);
  return info.hProcess;
}

std::expected<MachineExeClass, Failure> MachineExeClass::open() {
  HKEY key = nullptr;
  const LSTATUS opened = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\exefile", 0, KEY_READ, &key);
  if (opened != ERROR_SUCCESS) return std::unexpected(Failure::from_windows(static_cast<DWORD>(opened)));
  return MachineExeClass(key);
}

MachineExeClass::~MachineExeClass() {
  if (key_ != nullptr) ::RegCloseKey(key_);
}

SHELLEXECUTEINFOW elevation_request(const wchar_t* file, const MachineExeClass& exe_class) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // The class key makes "new.bin" run as the program it is, with the machine's "runas" verb: a
  // class named by text would be looked up in the view that the user's own registry overlays.
  // NOASYNC because this thread does not pump messages; NO_CONSOLE and no directory: this
  // process's console and working directory, as CreateProcessW gives; FLAG_NO_UI: failures
  // come back as codes, not as dialogs.
  info.fMask = SEE_MASK_CLASSKEY | SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI |
               SEE_MASK_NO_CONSOLE;
  info.hkeyClass = exe_class.get();
  info.lpVerb = L"runas";
  info.lpFile = file;
  info.nShow = SW_SHOWNORMAL;
  return info;
}

std::expected<HANDLE, Failure> create_elevated_process(const Path& program) {
  const auto absolute = win32::absolute(program);
  if (!absolute) return std::unexpected(absolute.error());
  const auto exe_class = MachineExeClass::open();
  if (!exe_class) return std::unexpected(exe_class.error());
  const ComScope com;
  SHELLEXECUTEINFOW info = elevation_request(absolute->c_str(), *exe_class);
  if (!::ShellExecuteExW(&info)) {
    const DWORD error = ::GetLastError();
    const INT_PTR code = reinterpret_cast<INT_PTR>(info.hInstApp);
    return std::unexpected(
        Failure::from_windows(error != ERROR_SUCCESS ? error : (code <= 32 ? shell_execute_error(code) : ERROR_GEN_FAILURE)));
  }
  // Only a started process can be waited for; the shell gives none when it handed the file to
  // something else.
  if (info.hProcess == nullptr) return std::unexpected(Failure::from_windows(ERROR_INVALID_HANDLE));
  return info.hProcess;
}

std::expected<HANDLE, Failure> start_program(const Path& program, const ProgramStarters& starters) {
  auto handle = starters.plain(program);
  if (handle || static_cast<DWORD>(handle.error().code().value()) != error_elevation_required ||
      handle.error().code().category() != windows_category()) {
    return handle;
  }
  return starters.elevated(program);
}

}  // namespace win32

namespace {

using win32::last_error;

// SHGetKnownFolderPath's identifiers, spelled out so that exactly these folders are asked for.
constexpr GUID folder_profile{0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
constexpr GUID folder_roaming_data{0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
constexpr GUID folder_local_data{0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

// Calls of the form "fill this buffer, or tell me the size you need", repeated with the size
// asked for until the answer fits. The first buffer holds the usual answers; a few rounds are
// enough unless the value keeps growing under us.
template <typename Query>
std::expected<std::wstring, Failure> read_growing(Query query) {
  std::wstring buffer(64, L'\0');
  for (int round = 0; round < 16; ++round) {
    const DWORD length = query(static_cast<DWORD>(buffer.size()), buffer.data());
    if (length == 0) return std::unexpected(last_error());
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(static_cast<std::size_t>(length) + 1);
  }
  return std::unexpected(Failure::from_windows(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace

std::expected<Path, Failure> win32::absolute(const Path& path) {
  auto text = read_growing(
      [&](DWORD size, wchar_t* buffer) { return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr); });
  if (!text) return std::unexpected(text.error());
  return Path(std::move(*text));
}

namespace {

std::expected<Path, Failure> known_folder(const GUID& id) {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  // The buffer is the caller's to free whether or not the call succeeded.
  const std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(raw, &::CoTaskMemFree);
  if (FAILED(hr)) return std::unexpected(win32::hresult_failure(hr));
  if (raw == nullptr) return std::unexpected(Failure::from_windows(ERROR_PATH_NOT_FOUND));
  return Path(std::wstring(raw));
}

}  // namespace

std::expected<void, Failure> harden_process() {
  if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return std::unexpected(last_error());
  return {};
}

bool write_standard_output(std::string_view bytes) {
  // Through the C runtime's stream, in text mode as before. A write here has no signal to fear;
  // a console or pipe with no reader fails it and the line is dropped.
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  return std::fflush(stdout) == 0 && written;
}

std::string system_message(int code) {
  wchar_t* raw = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
  const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(raw, &::LocalFree);
  if (length == 0 || raw == nullptr) return "Unknown error";
  std::wstring_view text(raw, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
  return win32::narrow(text).value_or("Unknown error");
}

std::expected<Path, Failure> temp_folder() {
  // GetTempPath2W (newer systems) gives SYSTEM a folder of its own; it is looked up at run time
  // so that the program still starts where only GetTempPathW exists.
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  TempPathFn get_temp_path = win32::system_function<TempPathFn>(L"kernel32.dll", "GetTempPath2W");
  if (get_temp_path == nullptr) get_temp_path = &::GetTempPathW;
  auto text = read_growing([&](DWORD size, wchar_t* buffer) { return get_temp_path(size, buffer); });
  if (!text) return std::unexpected(text.error());
  Path folder(std::move(*text));
  if (folder.is_absolute()) return folder;
  // Relative to the working directory (a root-relative "\Temp" takes its drive).
  return win32::absolute(folder);
}

// Private whatever the parent grants: TEMP may be a shared folder.
std::expected<void, Failure> create_directory_exclusive(const Path& path) {
  return win32::create_private_directory(path);
}

namespace {

// One pass over the tree, depth first; the first failure ends it. Reparse points (junctions,
// symbolic links) are removed as entries and never entered.
std::expected<void, Failure> remove_tree_once(const Path& directory) {
  WIN32_FIND_DATAW entry{};
  const std::wstring pattern = (directory / L"*").native();
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};  // gone already
    return std::unexpected(Failure::from_windows(error));
  }
  std::expected<void, Failure> result;
  do {
    const std::wstring_view name(entry.cFileName);
    if (name == L"." || name == L"..") continue;
    const Path child = directory / entry.cFileName;
    const bool is_directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool is_link = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (is_directory && !is_link) {
      result = remove_tree_once(child);
    } else if (!(is_directory ? ::RemoveDirectoryW(child.c_str()) : ::DeleteFileW(child.c_str())) &&
               ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      result = std::unexpected(last_error());
    }
  } while (result && ::FindNextFileW(search, &entry));
  const DWORD ended = result ? ::GetLastError() : ERROR_NO_MORE_FILES;
  ::FindClose(search);
  if (!result) return result;
  if (ended != ERROR_NO_MORE_FILES) return std::unexpected(Failure::from_windows(ended));
  if (!::RemoveDirectoryW(directory.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(last_error());
  }
  return {};
}

// What a program that holds a file open for a moment makes a removal fail with: the file in use
// (no delete sharing), access denied (a file whose deletion is pending while it is held), or the
// directory not empty yet (a deleted file that lives on until its last handle closes).
bool held_by_another_program(const Failure& failure) {
  if (failure.code().category() != windows_category()) return false;
  switch (failure.code().value()) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_ACCESS_DENIED:
    case ERROR_DIR_NOT_EMPTY:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::expected<void, Failure> remove_directory_tree(const Path& path) {
  constexpr DWORD pause_ms = 100;
  constexpr ULONGLONG limit_ms = 5000;
  const ULONGLONG started = ::GetTickCount64();
  for (;;) {
    auto removed = remove_tree_once(path);
    if (removed || !held_by_another_program(removed.error()) || ::GetTickCount64() - started >= limit_ms) {
      return removed;
    }
    ::Sleep(pause_ms);
  }
}

bool is_own_directory(const Path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, decltype(&::LocalFree)> owned(descriptor, &::LocalFree);
  // The user, or the default owner of what this process creates (the Administrators group when
  // it runs elevated).
  const auto user = win32::token_record(TokenUser);
  const auto creator = win32::token_record(TokenOwner);
  return (!user.empty() && ::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) ||
         (!creator.empty() && ::EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(creator.data())->Owner));
}

namespace {

// Creates the folder and any missing parents; what exists already is left as it is.
void create_directories(const Path& path) {
  if (path.empty() || ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
  const Path parent = path.parent_path();
  if (parent != path) create_directories(parent);
  ::CreateDirectoryW(path.c_str(), nullptr);
}

std::chrono::system_clock::time_point system_time(const FILETIME& time) {
  // 100-nanosecond ticks since 1601; the system clock counts from 1970.
  constexpr std::int64_t ticks_before_1970 = 116'444'736'000'000'000;
  const auto ticks = static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks - ticks_before_1970)));
}

std::uint64_t file_size(DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; }

}  // namespace

// The parents take what their own parents grant; the folder itself gets the private access list,
// and an existing one of this user is given it (as POSIX sets its mode to 0700).
std::expected<void, Failure> ensure_private_directory(const Path& path) {
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    create_directories(path.parent_path());
    if (auto made = win32::create_private_directory(path); !made && made.error().code() != std::errc::file_exists) {
      return made;
    }
  }
  if (!is_own_directory(path)) {
    return std::unexpected(Failure("not a folder of this user", std::errc::permission_denied));
  }
  return win32::make_access_private(path);
}

bool path_exists(const Path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::optional<std::uint64_t> regular_file_size(const Path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return file_size(data.nFileSizeHigh, data.nFileSizeLow);
}

std::expected<std::chrono::system_clock::time_point, Failure> last_write_time(const Path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::unexpected(last_error());
  return system_time(data.ftLastWriteTime);
}

bool remove_file(const Path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // A link to a folder is a directory entry too: removed as one, never followed.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return ::RemoveDirectoryW(path.c_str()) != 0;
  return ::DeleteFileW(path.c_str()) != 0;
}

std::expected<void, Failure> rename_file(const Path& from, const Path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::unexpected(last_error());
  return {};
}

std::vector<FileEntry> regular_files_in(const Path& folder) {
  std::vector<FileEntry> files;
  WIN32_FIND_DATAW entry{};
  const std::wstring pattern = (folder / L"*").native();
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    constexpr DWORD not_regular = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if ((entry.dwFileAttributes & not_regular) != 0) continue;  // links are never read
    files.push_back({folder / entry.cFileName, file_size(entry.nFileSizeHigh, entry.nFileSizeLow),
                     system_time(entry.ftLastWriteTime)});
  } while (::FindNextFileW(search, &entry));
  ::FindClose(search);
  return files;
}

std::expected<void, Failure> create_empty_file(const Path& path) {
  auto file = OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  return file->close();
}

std::expected<std::uint64_t, Failure> volume_free_bytes(const Path& path) {
  constexpr DWORD root_capacity = MAX_PATH + 1;  // 261 UTF-16 units
  wchar_t root[root_capacity] = {};
  if (!::GetVolumePathNameW(path.c_str(), root, root_capacity)) return std::unexpected(last_error());
  DWORD sectors_per_cluster = 0;
  DWORD bytes_per_sector = 0;
  DWORD free_clusters = 0;
  DWORD total_clusters = 0;
  if (!::GetDiskFreeSpaceW(root, &sectors_per_cluster, &bytes_per_sector, &free_clusters, &total_clusters)) {
    return std::unexpected(last_error());
  }
  return std::uint64_t{sectors_per_cluster} * std::uint64_t{bytes_per_sector} * std::uint64_t{free_clusters};
}

std::expected<std::uint64_t, Failure> total_physical_memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return std::unexpected(last_error());
  return status.ullTotalPhys;
}

std::uint32_t logical_processor_count() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1U;
}

std::expected<std::string, EnvError> environment_variable(std::string_view name) {
  const auto wide_name = win32::widen(name);
  if (!wide_name || wide_name->empty()) return std::unexpected(EnvError::NotPresent);
  std::wstring value(64, L'\0');
  for (int round = 0;; ++round) {
    if (round == 16) return std::unexpected(EnvError::NotPresent);  // keeps changing under us
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      // Zero is also the length of a variable that is set to the empty text.
      if (::GetLastError() != ERROR_SUCCESS) return std::unexpected(EnvError::NotPresent);
      value.clear();
      break;
    }
    if (length < value.size()) {
      value.resize(length);
      break;
    }
    value.resize(length);
  }
  auto text = win32::narrow(value);
  if (!text) return std::unexpected(EnvError::NotUnicode);
  return std::move(*text);
}

std::expected<KnownFolders, Failure> known_folders() {
  auto profile = known_folder(folder_profile);
  if (!profile) return std::unexpected(profile.error());
  auto roaming = known_folder(folder_roaming_data);
  if (!roaming) return std::unexpected(roaming.error());
  auto local = known_folder(folder_local_data);
  if (!local) return std::unexpected(local.error());
  return KnownFolders{.profile = std::move(*profile),
                      .roaming_data = std::move(*roaming),
                      .local_data = std::move(*local)};
}

std::expected<Path, Failure> cache_folder() { return known_folder(folder_local_data); }

ProductCandidates product_candidates(const KnownFolders& folders) {
  return ProductCandidates{
      .machine_wide = Path(L"C:\\Program Files\\Kestrelpix\\Kestrelpix.exe"),
      .per_user = folders.local_data / Path(L"Programs\\Kestrelpix\\Kestrelpix.exe"),
  };
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (valid()) ::CloseHandle(win32::to_handle(native_));
    native_ = std::exchange(other.native_, -1);
  }
  return *this;
}

Process::~Process() {
  if (valid()) ::CloseHandle(win32::to_handle(native_));
}

std::expected<Process, Failure> start_process(const Path& program) {
  auto handle = win32::create_process(program);
  if (!handle) return std::unexpected(handle.error());
  return Process(win32::from_handle(*handle));
}

std::expected<int, Failure> wait_for_exit(Process& process) {
  if (!process.valid()) return std::unexpected(Failure::from_windows(ERROR_INVALID_HANDLE));
  const HANDLE handle = win32::to_handle(process.native());
  const DWORD waited = ::WaitForSingleObject(handle, INFINITE);
  if (waited != WAIT_OBJECT_0) {
    DWORD error = ::GetLastError();
    if (error == ERROR_SUCCESS) error = waited;  // abandoned or timed out: the wait's own code
    process = Process();
    return std::unexpected(Failure::from_windows(error));
  }
  DWORD exit_code = 0;
  const bool read = ::GetExitCodeProcess(handle, &exit_code) != 0;
  const DWORD error = read ? ERROR_SUCCESS : ::GetLastError();
  process = Process();  // the handle is released as soon as the answer is in
  if (!read) return std::unexpected(Failure::from_windows(error));
  return static_cast<int>(exit_code);
}

std::expected<void, Failure> open_in_browser(std::string_view url) {
  if (!is_web_address(url)) {
    return std::unexpected(Failure("only http and https addresses are opened", std::errc::invalid_argument));
  }
  const auto address = win32::widen(url);
  if (!address) return std::unexpected(win32::invalid_text());
  // The shell may hand the address to a COM server.
  INT_PTR result = 0;
  {
    const win32::ComScope com;
    result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", address->c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  }
  if (result <= 32) return std::unexpected(Failure::from_windows(win32::shell_execute_error(result)));
  return {};
}

}  // namespace kp::platform
