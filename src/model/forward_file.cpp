#include "model/forward_file.hpp"

#include "capi/call.hpp"
#include "capi/errors.hpp"
#include "capi/host_log.hpp"
#include "model/forward_source.hpp"
#include "state/constants.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quav {

namespace {

// The importer sets __file__ only after the entry point returns, so ask the
// dynamic loader which file holds this code.
std::string extension_dir() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&extension_dir), &info) || !info.dli_fname) {
        raise_format(PyExc_ImportError, "cannot locate the QUAV_fit extension file");
    }
    std::string path = info.dli_fname;
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

bool holds_source(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    // One byte more than the source tells a longer file from an equal one.
    std::string text(sizeof forward_source, '\0');
    std::size_t n = std::fread(&text[0], 1, text.size(), f);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    text.resize(n);
    return !failed && text == forward_source;
}

void write_source(PyObject* path) {
    Ref encoded = check(PyUnicode_EncodeFSDefault(path));
    std::FILE* f = std::fopen(PyBytes_AS_STRING(encoded.get()), "wb");
    bool written = f && std::fwrite(forward_source, 1, sizeof forward_source - 1, f) == sizeof forward_source - 1;
    if (f && std::fclose(f) != 0) written = false;
    if (!written) raise_os_error(path);
}

}  // namespace

Ref installed_forward_file() {
    std::string path = extension_dir() + "/" + forward_file_name;
    if (!holds_source(path)) return Ref();
    return check(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

namespace {

Ref private_forward_file() {
    Ref tempfile = check(PyImport_ImportModule("tempfile"));
    Ref mkdtemp = getattr(tempfile.get(), constants().mkdtemp);
    Ref prefix = check(PyUnicode_FromString("QUAV_fit-"));
    // Made readable by this user alone: the compiled code found there is
    // loaded and run.
    Ref dir = call(mkdtemp.get(), {}, {{constants().prefix, prefix.get()}});
    // Registered before anything is written, so a failed write leaves nothing.
    Ref atexit = check(PyImport_ImportModule("atexit"));
    Ref shutil = check(PyImport_ImportModule("shutil"));
    Ref rmtree = getattr(shutil.get(), constants().rmtree);
    Ref register_ = getattr(atexit.get(), constants().register_);
    call(register_.get(), {rmtree.get(), dir.get(), Py_True});
    Ref path = check(PyUnicode_FromFormat("%U/%s", dir.get(), forward_file_name));
    write_source(path.get());
    return path;
}

}  // namespace

PyObject* private_forward_file_if_writable() {
    try {
        return private_forward_file().release();
    } catch (const PyErrOccurred&) {
        // "No usable temporary directory found", a read-only or full file
        // system: nowhere to keep a copy.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
        PyErr_Clear();
        return nullptr;
    }
}

void warn_if_site_cache_unusable() {
    const char* dir = std::getenv("NUMBA_CACHE_DIR");
    if (!dir || !*dir) return;
    // The compiler makes the directory when it can, so by now a usable one
    // exists.
    struct stat seen {};
    if (stat(dir, &seen) == 0 && S_ISDIR(seen.st_mode) && access(dir, W_OK | X_OK) == 0) return;
    Ref path = check(PyUnicode_DecodeFSDefault(dir));
    log_warning("NUMBA_CACHE_DIR %r is not a directory this process can write; the forward pass is compiled "
                "again at every start",
                {path.get()});
}

}  // namespace quav
