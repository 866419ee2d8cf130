"""Writing outputs safely: a temporary file beside the output, renamed over it.

A directory run's OUT_DIR may be shared with other users, who can plant links in it and
rename its entries. OutputDir therefore reaches every folder under OUT_DIR through
directory descriptors, one component at a time, and never follows a link there: a
link where a folder belongs is refused, a link where an output belongs is replaced, not
written through. The temporary file is created with O_EXCL under a name the parent
chose, so that the parent can remove exactly that file when its worker is killed.
"""

from __future__ import annotations

import errno
import os
import signal
import stat
from collections.abc import Callable, Generator
from contextlib import contextmanager
from typing import BinaryIO


class CliError(Exception):
    """A failure reported as one line on standard error, with exit status 1."""


Fill = Callable[[BinaryIO], None]  # writes a whole output into a file or a stream

# What a write says when the file system, the quota or the file size limit is reached.
NO_ROOM = {errno.ENOSPC, errno.EFBIG, getattr(errno, "EDQUOT", errno.ENOSPC)}
_FATAL_SIGNALS = [getattr(signal, n) for n in ("SIGTERM", "SIGHUP") if hasattr(signal, n)]
# Descriptors: POSIX has the *at() calls behind dir_fd; elsewhere folders are paths.
_AT = os.open in os.supports_dir_fd and os.mkdir in os.supports_dir_fd and os.replace in os.supports_dir_fd
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_BINARY = getattr(os, "O_BINARY", 0)


@contextmanager
def signals_held() -> Generator[None]:
    """Delays SIGINT, SIGTERM and SIGHUP to the end of the block, where a handler may raise."""
    if not hasattr(signal, "pthread_sigmask"):
        yield
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT, *_FATAL_SIGNALS])
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def no_wider_than(mode: int, source_mode: int | None) -> int:
    """`mode` less the group's and others' bits where they may not read the input: an
    output never lets anyone hear what its input kept from them."""
    if source_mode is None:
        return mode
    if not source_mode & stat.S_IRGRP:
        mode &= ~0o070
    if not source_mode & stat.S_IROTH:
        mode &= ~0o007
    return mode


def temp_name(name: str, token: str) -> str:
    """The temporary file an output named `name` is written to, before its rename. At most
    48 characters of the name: with the token and the suffix it stays within 255 bytes
    even at 4 bytes a character."""
    return f".{name[:48]}.{token}.part"


class Folder:
    """One folder under OUT_DIR: a descriptor (POSIX) or a path, and its name for messages."""

    def __init__(self, fd: int | None, path: str) -> None:
        self.fd = fd
        self.path = path

    def _at(self, name: str) -> tuple[str, int | None]:
        return (name, self.fd) if self.fd is not None else (os.path.join(self.path, name), None)

    def lstat(self, name: str) -> os.stat_result | None:
        """The entry `name` itself (a link is not followed), None if there is none."""
        where, fd = self._at(name)
        try:
            return os.stat(where, dir_fd=fd, follow_symlinks=False)
        except FileNotFoundError:
            return None

    def open_read(self, name: str) -> BinaryIO:
        """The regular file `name`, opened for reading without following a link."""
        where, fd = self._at(name)
        return open(os.open(where, os.O_RDONLY | _NOFOLLOW | _CLOEXEC | _BINARY, dir_fd=fd), "rb")

    def unlink(self, name: str) -> None:
        where, fd = self._at(name)
        try:
            os.unlink(where, dir_fd=fd)
        except FileNotFoundError:
            pass

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def write(
        self,
        name: str,
        temp: str,
        fill: Fill,
        *,
        force: bool,
        source: os.stat_result | None,
        mtime_ns: int | None = None,
        before_rename: Callable[[], None] = lambda: None,
    ) -> None:
        """Fills `temp` in this folder and renames it over `name`. An existing output keeps
        its mode and, where allowed, its owner, never wider than `source` (the input's
        stat) allows; its modification time becomes `mtime_ns` if given."""
        shown = os.path.join(self.path, name)
        st = self.lstat(name)
        if st is not None:
            if stat.S_ISDIR(st.st_mode):
                raise CliError(f"cannot write {shown}: it is a directory")
            if not stat.S_ISREG(st.st_mode) and not stat.S_ISLNK(st.st_mode):
                raise CliError(f"cannot write {shown}: it is not a regular file")
            if source is not None and (st.st_dev, st.st_ino) == (source.st_dev, source.st_ino):
                raise CliError(f"cannot write {shown}: it is the input itself")
            if stat.S_ISREG(st.st_mode) and not force and st.st_mode & 0o222 == 0:
                raise CliError(f"{shown} is read-only; --force replaces it")
        regular = st is not None and stat.S_ISREG(st.st_mode)
        mode = stat.S_IMODE(st.st_mode) & 0o777 if st is not None and regular else new_file_mode()
        mode = no_wider_than(mode, None if source is None else source.st_mode)
        where, fd = self._at(temp)
        flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _CLOEXEC | _BINARY
        created = False
        try:
            with signals_held():  # no signal between creating the file and knowing it
                try:
                    handle = os.open(where, flags, 0o600, dir_fd=fd)
                except OSError as e:
                    raise CliError(f"cannot write {shown}: {e.strerror}") from None
                created = True
            try:
                with open(handle, "w+b") as f:
                    fill(f)
                    f.flush()
                    if st is not None and regular and hasattr(os, "fchown"):
                        try:
                            os.fchown(f.fileno(), st.st_uid, st.st_gid)
                        except OSError:
                            pass  # only root may give a file away; then it becomes ours
                    if os.name == "posix":
                        os.fchmod(f.fileno(), mode)
                    if mtime_ns is not None and os.utime in os.supports_fd:
                        os.utime(f.fileno(), ns=(mtime_ns, mtime_ns))
            except OSError as e:
                if e.errno not in NO_ROOM:
                    raise
                raise CliError(f"cannot write {shown}: {e.strerror}") from None
            if os.name != "posix":
                os.chmod(where, mode)
                if mtime_ns is not None:
                    os.utime(where, ns=(mtime_ns, mtime_ns))
            before_rename()
            try:
                if fd is not None:
                    os.replace(temp, name, src_dir_fd=fd, dst_dir_fd=fd)
                else:
                    os.replace(where, os.path.join(self.path, name))
            except OSError as e:
                raise CliError(f"cannot write {shown}: {e.strerror}") from None
            created = False
        finally:
            if created:
                self.unlink(temp)


class OutputDir:
    """OUT_DIR of a directory run. OUT_DIR itself is reached as the user named it; below it
    no link is followed."""

    def __init__(self, root: str) -> None:
        self.root = root

    def folder(self, relative: str, create: bool) -> Folder | None:
        """The folder at `relative` (os.sep between its parts, "" for OUT_DIR), made with
        every folder above it if `create`; None if it is missing and not to be made."""
        parts = [p for p in relative.split(os.sep) if p]
        path = self.root
        if not _AT:
            for part in parts:
                path = os.path.join(path, part)
                if os.path.islink(path):
                    raise CliError(f"cannot make {path}: it is a link, which is not followed in OUT_DIR")
                if create:
                    try:
                        os.mkdir(path)
                    except FileExistsError:
                        pass
                elif not os.path.isdir(path):
                    return None
            return Folder(None, path)
        try:
            fd = os.open(self.root, os.O_RDONLY | _DIRECTORY | _CLOEXEC)
        except OSError as e:
            raise CliError(f"cannot open {self.root}: {e.strerror}") from None
        try:
            for part in parts:
                path = os.path.join(path, part)
                if create:
                    try:
                        os.mkdir(part, dir_fd=fd)
                    except FileExistsError:
                        pass
                    except OSError as e:
                        raise CliError(f"cannot make {path}: {e.strerror}") from None
                try:
                    inner = os.open(part, os.O_RDONLY | _DIRECTORY | _NOFOLLOW | _CLOEXEC, dir_fd=fd)
                except FileNotFoundError:
                    if create:
                        raise CliError(f"cannot make {path}: it went away as it was made") from None
                    os.close(fd)
                    return None
                except OSError as e:
                    if e.errno in (errno.ELOOP, errno.ENOTDIR, getattr(errno, "EMLINK", errno.ELOOP)):
                        st = os.stat(part, dir_fd=fd, follow_symlinks=False)
                        what = "a link, which is not followed in OUT_DIR" if stat.S_ISLNK(st.st_mode) else "not a directory"
                        raise CliError(f"cannot make {path}: it is {what}") from None
                    raise CliError(f"cannot open {path}: {e.strerror}") from None
                os.close(fd)
                fd = inner
        except BaseException:
            os.close(fd)
            raise
        return Folder(fd, path)

    def remove_temp(self, relative_output: str, token: str) -> None:
        """Removes the temporary file of `relative_output` that a killed worker left."""
        head, name = os.path.split(relative_output)
        try:
            folder = self.folder(head, create=False)
        except (CliError, OSError):
            return
        if folder is not None:
            try:
                folder.unlink(temp_name(name, token))
            except OSError:
                pass
            finally:
                folder.close()
