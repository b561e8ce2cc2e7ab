"""Fresh passwords for the throwaway accounts of the world."""
import secrets
import string

ALPHABET = string.ascii_letters + string.digits + "._"  # 64 symbols: 6 bits each
LENGTH = 14  # 84 bits


def new_password():
    """14 characters of [A-Za-z0-9._] from the system's random source, a blank somewhere
    inside, and on one run in two a double quote or a backslash anywhere (the end included),
    so that the launcher's quoting is always exercised."""
    text = "".join(secrets.choice(ALPHABET) for _ in range(LENGTH))
    blank_at = 1 + secrets.randbelow(LENGTH - 1)
    text = text[:blank_at] + " " + text[blank_at:]
    extra = secrets.randbelow(4)
    if extra < 2:
        at = secrets.randbelow(len(text) + 1)
        text = text[:at] + ('"' if extra == 0 else "\\") + text[at:]
    return text


if __name__ == "__main__":
    # python3 -m support.passwords [COUNT]: COUNT fresh passwords, one a line
    import sys
    for _ in range(int(sys.argv[1]) if len(sys.argv) > 1 else 1):
        print(new_password())
