"""Where things lie in a PE32 file, read with struct: enough to find and doctor the
Authenticode certificate table."""
import struct

SECURITY_DIRECTORY = 4


def _optional_header(data):
    (pe_offset,) = struct.unpack_from("<I", data, 0x3C)
    return pe_offset + 4 + 20


def security_directory_at(data):
    """The file offset of the security directory's entry (its table's offset, then size)."""
    return _optional_header(data) + 96 + 8 * SECURITY_DIRECTORY


def certificate_table(data):
    """(file offset, size) of the certificate table; (0, 0) when the file is not signed."""
    return struct.unpack_from("<II", data, security_directory_at(data))


def first_section_data(data):
    """The file offset of the first section's data (the code)."""
    (optional_size,) = struct.unpack_from("<H", data, _optional_header(data) - 4)
    first_section = _optional_header(data) + optional_size
    (raw_data,) = struct.unpack_from("<I", data, first_section + 20)
    return raw_data
