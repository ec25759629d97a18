#include "platform/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvane {

std::string platform_error_text(const PlatformError& error) {
    std::string t = error.text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' ||
                          t.back() == '\v' || t.back() == '\f' || t.back() == '\r'))
        t.pop_back();
    if (t.empty()) return fmt::format("(código 0x{:08X})", static_cast<unsigned>(error.code));
    return t;
}

std::string platform_errno_text(int error_number) {
    // The program does not switch the C library's locale (its texts would
    // follow the desktop's language, and English is the usual one there).
    switch (error_number) {
        case EACCES:
            return "Permiso denegado";
        case EPERM:
            return "Operación no permitida";
        case EROFS:
            return "Sistema de archivos de solo lectura";
        case ENOENT:
            return "No existe el archivo o la carpeta";
        case ENOTDIR:
            return "Una parte de la ruta no es una carpeta";
        case EISDIR:
            return "Es una carpeta";
        case EEXIST:
            return "El archivo ya existe";
        case ENOSPC:
            return "No queda espacio en el disco";
        case EDQUOT:
            return "Se acabó la cuota de disco";
        case EFBIG:
            return "El archivo es demasiado grande";
        case ENAMETOOLONG:
            return "El nombre del archivo es demasiado largo";
        case ELOOP:
            return "Demasiados enlaces simbólicos en la ruta";
        case EIO:
            return "Error de entrada/salida del disco";
        case EBUSY:
            return "El recurso está ocupado";
        case ETXTBSY:
            return "El archivo está en uso";
        case EMFILE:
        case ENFILE:
            return "Demasiados archivos abiertos";
        case ENOMEM:
            return "No hay memoria suficiente";
        case EXDEV:
            return "El destino está en otro disco";
        case ENOTEMPTY:
            return "La carpeta no está vacía";
        case EINVAL:
            return "Argumento no válido";
        case ENODEV:
        case ENXIO:
            return "El dispositivo no existe";
        case ESTALE:
            return "La carpeta de red ya no está disponible";
        case ETIMEDOUT:
            return "Se agotó el tiempo de espera";
        case ECONNREFUSED:
            return "Conexión rechazada";
        default:
            break;
    }
    const char* text = std::strerror(error_number);
    return fmt::format("{} (error {})", text ? text : "error", error_number);
}

PlatformError platform_errno_error(int error_number) {
    return PlatformError{error_number, platform_errno_text(error_number)};
}

}  // namespace corvane
