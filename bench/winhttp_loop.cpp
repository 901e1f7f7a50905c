// The plain synchronous WinHTTP download that the Windows program is measured against under Wine
// (bench/wine_bench.py): one GET, then "how much is there, read it, write it" until the end.
//   winhttp_loop URL FILE   prints "SECONDS BYTES": the response's first byte to its last
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

// Times how fast one WinHTTP GET delivers its body to a file. The URL is split into host, port and
// path, the request is sent and its headers awaited, and only then does the timed read and write
// loop run. A failed step ends the program with its own exit code, from 2 for a wrong argument
// count to 8 for a failed write, so a caller can tell where it stopped.
int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A nonzero length with a null pointer asks WinHttpCrackUrl for pointers into argv[1]. They are
  // not null-terminated, hence the copies by length below.
  parts.dwHostNameLength = parts.dwUrlPathLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(argv[1], 0, 0, &parts)) return 3;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  const std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  HINTERNET session = ::WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  // A null handle passes down this chain, so the one test of request covers all three opens.
  HINTERNET connection = session ? ::WinHttpConnect(session, host.c_str(), parts.nPort, 0) : nullptr;
  HINTERNET request = connection ? ::WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                                        WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                        parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)
                                 : nullptr;
  if (request == nullptr || !::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !::WinHttpReceiveResponse(request, nullptr)) {
    return 4;
  }
  HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 5;
  // Connecting and waiting for headers are over by now, so neither counts; the file writes do.
  const auto started = std::chrono::steady_clock::now();
  std::vector<char> buffer;
  unsigned long long total = 0;
  for (;;) {
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(request, &available)) return 6;
    // Zero bytes available marks the end of the body.
    if (available == 0) break;
    buffer.resize(available);
    DWORD got = 0;
    if (!::WinHttpReadData(request, buffer.data(), available, &got)) return 7;
    if (got == 0) break;
    DWORD written = 0;
    if (!::WriteFile(file, buffer.data(), got, &written, nullptr) || written != got) return 8;
    total += got;
  }
  const std::chrono::duration<double> span = std::chrono::steady_clock::now() - started;
  ::CloseHandle(file);
  ::WinHttpCloseHandle(request);
  ::WinHttpCloseHandle(connection);
  ::WinHttpCloseHandle(session);
  std::printf("%.6f %llu\n", span.count(), total);
  return 0;
}
