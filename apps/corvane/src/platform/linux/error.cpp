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

namespace {

// The C library's texts follow the process locale, which the program never
// sets, so they come in English; these are what a Spanish desktop shows.
const char* spanish_errno_text(int err) {
    switch (err) {
        case EPERM: return "Operación no permitida";
        case ENOENT: return "No existe el archivo o el directorio";
        case ESRCH: return "No existe el proceso";
        case EINTR: return "Llamada al sistema interrumpida";
        case EIO: return "Error de entrada/salida";
        case ENXIO: return "No existe el dispositivo o la dirección";
        case E2BIG: return "La lista de argumentos es demasiado larga";
        case ENOEXEC: return "Formato de ejecutable incorrecto";
        case EBADF: return "Descriptor de archivo incorrecto";
        case ECHILD: return "No hay ningún proceso hijo";
        case EAGAIN: return "Recurso no disponible temporalmente";
        case ENOMEM: return "No hay memoria suficiente";
        case EACCES: return "Permiso denegado";
        case EFAULT: return "Dirección incorrecta";
        case EBUSY: return "Dispositivo o recurso ocupado";
        case EEXIST: return "El archivo ya existe";
        case EXDEV: return "Enlace entre dispositivos no válido";
        case ENODEV: return "No existe el dispositivo";
        case ENOTDIR: return "No es un directorio";
        case EISDIR: return "Es un directorio";
        case EINVAL: return "Argumento no válido";
        case ENFILE: return "Demasiados archivos abiertos en el sistema";
        case EMFILE: return "Demasiados archivos abiertos";
        case ETXTBSY: return "Archivo de texto ocupado";
        case EFBIG: return "Archivo demasiado grande";
        case ENOSPC: return "No queda espacio en el dispositivo";
        case ESPIPE: return "Búsqueda no válida";
        case EROFS: return "Sistema de archivos de solo lectura";
        case EMLINK: return "Demasiados enlaces";
        case EPIPE: return "Tubería rota";
        case ERANGE: return "Resultado numérico fuera de rango";
        case EDEADLK: return "Se ha evitado un bloqueo mutuo de recursos";
        case ENAMETOOLONG: return "Nombre de archivo demasiado largo";
        case ENOLCK: return "No hay bloqueos disponibles";
        case ENOSYS: return "Función no implementada";
        case ENOTEMPTY: return "El directorio no está vacío";
        case ELOOP: return "Demasiados niveles de enlaces simbólicos";
        case ENODATA: return "No hay datos disponibles";
        case EOVERFLOW: return "Valor demasiado grande para el tipo de datos";
        case EILSEQ: return "Secuencia de bytes no válida";
        case ENOTSOCK: return "No es un socket";
        case EOPNOTSUPP: return "Operación no admitida";
        case EADDRINUSE: return "La dirección ya está en uso";
        case EADDRNOTAVAIL: return "No se puede asignar la dirección pedida";
        case ENETDOWN: return "La red no funciona";
        case ENETUNREACH: return "La red es inaccesible";
        case ECONNABORTED: return "Conexión interrumpida";
        case ECONNRESET: return "El otro extremo cerró la conexión";
        case ENOBUFS: return "No queda espacio en el búfer";
        case ENOTCONN: return "El socket no está conectado";
        case ETIMEDOUT: return "Se agotó el tiempo de espera de la conexión";
        case ECONNREFUSED: return "Conexión rechazada";
        case EHOSTDOWN: return "El equipo no responde";
        case EHOSTUNREACH: return "No hay ruta hasta el equipo";
        case ESTALE: return "Referencia obsoleta a un archivo de red";
        case EREMOTEIO: return "Error de entrada/salida remota";
        case EDQUOT: return "Se superó la cuota de disco";
        case ENOMEDIUM: return "No hay ningún medio";
        case ECANCELED: return "Operación cancelada";
        default: return nullptr;
    }
}

}  // namespace

std::string platform_errno_text(int err) {
    if (const char* text = spanish_errno_text(err)) return text;
    char buf[256];
    // The GNU strerror_r: the text may be a constant instead of buf.
    const char* own = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("error del sistema {} ({})", err, own ? own : "?");
}

PlatformError platform_errno_error(int err) {
    return PlatformError{err, platform_errno_text(err)};
}

}  // namespace corvane
