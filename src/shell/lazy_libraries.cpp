// Libraries the program needs only for some of its work (website calls, the
// control endpoint, update packages and signatures) load when that work first
// calls them, not at exec: loaded at exec, they and what they pull in cost
// start-up about twenty milliseconds of symbol lookups before main, and the
// UI process 1.7 MB of relocated memory, for work that most starts never do.
//
// Linked into the programs in their place (with --as-needed, so the real ones
// are not loaded at exec): each function the shell calls finds the real one on
// its first call. A function not here that the shell starts to call makes the
// real library load at exec again, which the test beside the programs catches.

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#define CURL_DISABLE_TYPECHECK
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <microhttpd.h>
#include <sodium.h>

// Every value passed to a variadic function below (a long, a curl_off_t or a
// pointer) travels alike, in one 64-bit slot; the build uses this file only
// where that holds.
static_assert(sizeof(void*) == 8 && sizeof(long) == 8 && sizeof(curl_off_t) == 8);

namespace {

struct Library {
  const char* name;
  std::once_flag once;
  void* handle = nullptr;
};

Library curl_library{ORVANE_LAZY_CURL, {}, nullptr};
Library sodium_library{ORVANE_LAZY_SODIUM, {}, nullptr};
Library archive_library{ORVANE_LAZY_ARCHIVE, {}, nullptr};
Library microhttpd_library{ORVANE_LAZY_MICROHTTPD, {}, nullptr};

// An installed program whose library is missing cannot go on.
[[noreturn]] void missing(const char* what) {
  std::fprintf(stderr, "Orvane desktop shell: %s\n", what);
  std::abort();
}

void* find(Library& library, const char* symbol) {
  std::call_once(library.once, [&] { library.handle = ::dlopen(library.name, RTLD_NOW | RTLD_LOCAL); });
  if (!library.handle) missing(::dlerror());
  void* found = ::dlsym(library.handle, symbol);
  if (!found) missing(::dlerror());
  return found;
}

}  // namespace

#define ORVANE_LAZY(library, ret, name, params, args)                                            \
  extern "C" ret(name) params {                                                                  \
    static const auto real = reinterpret_cast<decltype(&(name))>(find(library, #name)); \
    return real args;                                                                            \
  }

// Variadic: every option takes one value. The option before the values is an
// enum, as in libcurl's own definitions, which read it the same way; clang
// warns of that for any enum, one that fits an int (these do) included.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif
#define ORVANE_LAZY_ONE_VALUE(library, ret, name, first, second)                                 \
  extern "C" ret(name)(first handle, second option, ...) {                                       \
    static const auto real = reinterpret_cast<decltype(&(name))>(find(library, #name)); \
    va_list rest;                                                                                \
    va_start(rest, option);                                                                      \
    void* value = va_arg(rest, void*);                                                           \
    va_end(rest);                                                                                \
    return real(handle, option, value);                                                          \
  }

ORVANE_LAZY(curl_library, CURLcode, curl_global_init, (long flags), (flags))
ORVANE_LAZY(curl_library, CURL*, curl_easy_init, (void), ())
ORVANE_LAZY(curl_library, CURLcode, curl_easy_perform, (CURL * handle), (handle))
ORVANE_LAZY(curl_library, void, curl_easy_cleanup, (CURL * handle), (handle))
ORVANE_LAZY(curl_library, const char*, curl_easy_strerror, (CURLcode code), (code))
ORVANE_LAZY_ONE_VALUE(curl_library, CURLcode, curl_easy_setopt, CURL*, CURLoption)
ORVANE_LAZY_ONE_VALUE(curl_library, CURLcode, curl_easy_getinfo, CURL*, CURLINFO)
ORVANE_LAZY(curl_library, CURLSH*, curl_share_init, (void), ())
ORVANE_LAZY(curl_library, CURLSHcode, curl_share_cleanup, (CURLSH * share), (share))
ORVANE_LAZY_ONE_VALUE(curl_library, CURLSHcode, curl_share_setopt, CURLSH*, CURLSHoption)
ORVANE_LAZY(curl_library, curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text))
ORVANE_LAZY(curl_library, void, curl_slist_free_all, (curl_slist * list), (list))
ORVANE_LAZY(curl_library, void, curl_free, (void* pointer), (pointer))
ORVANE_LAZY(curl_library, CURLU*, curl_url, (void), ())
ORVANE_LAZY(curl_library, void, curl_url_cleanup, (CURLU * url), (url))
ORVANE_LAZY(curl_library, CURLUcode, curl_url_get, (CURLU * url, CURLUPart part, char** text, unsigned int flags),
            (url, part, text, flags))
ORVANE_LAZY(curl_library, CURLUcode, curl_url_set, (CURLU * url, CURLUPart part, const char* text, unsigned int flags),
            (url, part, text, flags))

ORVANE_LAZY(sodium_library, int, sodium_init, (void), ())
ORVANE_LAZY(sodium_library, void, randombytes_buf, (void* const buffer, const size_t size), (buffer, size))
ORVANE_LAZY(sodium_library, int, sodium_memcmp, (const void* const a, const void* const b, size_t size), (a, b, size))
ORVANE_LAZY(sodium_library, char*, sodium_bin2hex,
            (char* const hex, const size_t hex_room, const unsigned char* const bin, const size_t bin_size),
            (hex, hex_room, bin, bin_size))
ORVANE_LAZY(sodium_library, char*, sodium_bin2base64,
            (char* const text, const size_t room, const unsigned char* const bin, const size_t size,
             const int variant),
            (text, room, bin, size, variant))
ORVANE_LAZY(sodium_library, int, sodium_base642bin,
            (unsigned char* const bin, const size_t room, const char* const text, const size_t size,
             const char* const ignore, size_t* const bin_size, const char** const end, const int variant),
            (bin, room, text, size, ignore, bin_size, end, variant))
ORVANE_LAZY(sodium_library, int, crypto_generichash,
            (unsigned char* out, size_t out_size, const unsigned char* in, unsigned long long in_size,
             const unsigned char* key, size_t key_size),
            (out, out_size, in, in_size, key, key_size))
ORVANE_LAZY(sodium_library, int, crypto_sign_verify_detached,
            (const unsigned char* signature, const unsigned char* message, unsigned long long size,
             const unsigned char* key),
            (signature, message, size, key))

ORVANE_LAZY(archive_library, struct archive*, archive_read_new, (void), ())
ORVANE_LAZY(archive_library, int, archive_read_free, (struct archive * a), (a))
ORVANE_LAZY(archive_library, int, archive_read_support_filter_all, (struct archive * a), (a))
ORVANE_LAZY(archive_library, int, archive_read_support_format_tar, (struct archive * a), (a))
ORVANE_LAZY(archive_library, int, archive_read_open_memory, (struct archive * a, const void* bytes, size_t size),
            (a, bytes, size))
ORVANE_LAZY(archive_library, int, archive_read_next_header, (struct archive * a, struct archive_entry** entry), (a, entry))
ORVANE_LAZY(archive_library, int, archive_read_data_block,
            (struct archive * a, const void** bytes, size_t* size, la_int64_t* offset), (a, bytes, size, offset))
ORVANE_LAZY(archive_library, struct archive*, archive_write_disk_new, (void), ())
ORVANE_LAZY(archive_library, int, archive_write_disk_set_options, (struct archive * a, int flags), (a, flags))
ORVANE_LAZY(archive_library, int, archive_write_header, (struct archive * a, struct archive_entry* entry), (a, entry))
ORVANE_LAZY(archive_library, la_ssize_t, archive_write_data_block,
            (struct archive * a, const void* bytes, size_t size, la_int64_t offset), (a, bytes, size, offset))
ORVANE_LAZY(archive_library, int, archive_write_finish_entry, (struct archive * a), (a))
ORVANE_LAZY(archive_library, int, archive_write_close, (struct archive * a), (a))
ORVANE_LAZY(archive_library, int, archive_write_free, (struct archive * a), (a))
ORVANE_LAZY(archive_library, int, archive_errno, (struct archive * a), (a))
ORVANE_LAZY(archive_library, const char*, archive_error_string, (struct archive * a), (a))
ORVANE_LAZY(archive_library, __LA_MODE_T, archive_entry_filetype, (struct archive_entry * entry), (entry))
ORVANE_LAZY(archive_library, __LA_MODE_T, archive_entry_perm, (struct archive_entry * entry), (entry))
ORVANE_LAZY(archive_library, la_int64_t, archive_entry_size, (struct archive_entry * entry), (entry))
ORVANE_LAZY(archive_library, const char*, archive_entry_pathname, (struct archive_entry * entry), (entry))
ORVANE_LAZY(archive_library, const char*, archive_entry_hardlink, (struct archive_entry * entry), (entry))
ORVANE_LAZY(archive_library, const char*, archive_entry_symlink, (struct archive_entry * entry), (entry))
ORVANE_LAZY(archive_library, void, archive_entry_set_pathname, (struct archive_entry * entry, const char* path), (entry, path))
ORVANE_LAZY(archive_library, void, archive_entry_set_perm, (struct archive_entry * entry, __LA_MODE_T mode), (entry, mode))

extern "C" struct MHD_Daemon*(MHD_start_daemon)(unsigned int flags, uint16_t port, MHD_AcceptPolicyCallback accept,
                                                 void* accept_data, MHD_AccessHandlerCallback handler,
                                                 void* handler_data, ...) {
  // Its options, however many, go on as the list the library's own other entry takes.
  static const auto real = reinterpret_cast<decltype(&MHD_start_daemon_va)>(find(microhttpd_library, "MHD_start_daemon_va"));
  va_list options;
  va_start(options, handler_data);
  MHD_Daemon* daemon = real(flags, port, accept, accept_data, handler, handler_data, options);
  va_end(options);
  return daemon;
}
ORVANE_LAZY(microhttpd_library, void, MHD_stop_daemon, (struct MHD_Daemon * daemon), (daemon))
ORVANE_LAZY(microhttpd_library, MHD_socket, MHD_quiesce_daemon, (struct MHD_Daemon * daemon), (daemon))
ORVANE_LAZY(microhttpd_library, struct MHD_Response*, MHD_create_response_from_buffer,
            (size_t size, void* buffer, enum MHD_ResponseMemoryMode mode), (size, buffer, mode))
ORVANE_LAZY(microhttpd_library, void, MHD_destroy_response, (struct MHD_Response * response), (response))
ORVANE_LAZY(microhttpd_library, enum MHD_Result, MHD_add_response_header,
            (struct MHD_Response * response, const char* header, const char* content), (response, header, content))
ORVANE_LAZY(microhttpd_library, enum MHD_Result, MHD_queue_response,
            (struct MHD_Connection * connection, unsigned int status, struct MHD_Response* response),
            (connection, status, response))
ORVANE_LAZY(microhttpd_library, const char*, MHD_lookup_connection_value,
            (struct MHD_Connection * connection, enum MHD_ValueKind kind, const char* key), (connection, kind, key))
ORVANE_LAZY(microhttpd_library, enum MHD_Result, MHD_lookup_connection_value_n,
            (struct MHD_Connection * connection, enum MHD_ValueKind kind, const char* key, size_t key_size,
             const char** value, size_t* value_size),
            (connection, kind, key, key_size, value, value_size))
// The information wanted takes no further value.
extern "C" const union MHD_ConnectionInfo*(MHD_get_connection_info)(struct MHD_Connection* connection,
                                                                     enum MHD_ConnectionInfoType what, ...) {
  static const auto real = reinterpret_cast<decltype(&MHD_get_connection_info)>(find(microhttpd_library, "MHD_get_connection_info"));
  return real(connection, what);
}
