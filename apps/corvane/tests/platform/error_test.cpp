#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// What the user reads when a file, a folder or a connection fails: Spanish
// for what the program commonly meets, and never an empty text for the rest.
TEST(PlatformErrnoText, SpanishForTheCommonOnesAndTheNumberForTheRest) {
    const std::pair<int, const char*> cases[] = {
        {EACCES, "Permiso denegado"},
        {EROFS, "Sistema de archivos de solo lectura"},
        {ENOENT, "No existe el archivo o el directorio"},
        {ENOSPC, "No queda espacio en el dispositivo"},
        {EEXIST, "El archivo ya existe"},
        {ENOTDIR, "No es un directorio"},
        {EISDIR, "Es un directorio"},
        {EDQUOT, "Se superó la cuota de disco"},
        {EIO, "Error de entrada/salida"},
        {ENAMETOOLONG, "Nombre de archivo demasiado largo"},
        {EMFILE, "Demasiados archivos abiertos"},
        {EPERM, "Operación no permitida"},
        {EBUSY, "Dispositivo o recurso ocupado"},
        {EFBIG, "Archivo demasiado grande"},
        {ESTALE, "Referencia obsoleta a un archivo de red"},
    };
    for (const auto& [err, text] : cases) {
        EXPECT_EQ(platform_errno_text(err), text) << err;
        const PlatformError e = platform_errno_error(err);
        EXPECT_EQ(e.code, err);
        EXPECT_EQ(platform_error_text(e), text);
    }
    // One without a Spanish text keeps its number and the system's words.
    EXPECT_EQ(platform_errno_text(EXFULL).rfind("error del sistema " + std::to_string(EXFULL) + " (", 0), 0u)
        << platform_errno_text(EXFULL);
    EXPECT_EQ(platform_errno_text(99999).rfind("error del sistema 99999 (", 0), 0u) << platform_errno_text(99999);
}

}  // namespace
}  // namespace corvane
