"""Writing outputs safely: a temporary file beside the output, renamed over it.

The directory may be shared with other users, who can plant links in it and rename and
replace its entries. So a folder is held by a descriptor (Folder) and every step happens
through it: the temporary file is created with O_EXCL and O_NOFOLLOW under a name this
run chose (temp_name), changed only through its own descriptor, and renamed only while
that name still holds the file this run created. A directory run reaches each folder
under OUT_DIR one component at a time without following a link (OutputDir): a link where
a folder belongs is refused, a link where an output belongs is replaced, not written
through. The parent of a worker killed mid-file removes that file's temporary file by
its exact name, and no other.
"""

from __future__ import annotations

import errno
import os
import secrets
import shutil
import stat
import tempfile
from collections.abc import Callable
from typing import BinaryIO

from .errors import TERMINAL_OUT, ConversionError
from .signals import signals_held

Fill = Callable[[BinaryIO], None]  # writes a whole output into a file or a stream

# What a write says when the file system, the quota or the file size limit is reached.
NO_ROOM = {errno.ENOSPC, errno.EFBIG, getattr(errno, "EDQUOT", errno.ENOSPC)}
# Descriptors: POSIX has the *at() calls behind dir_fd; elsewhere folders are paths.
_AT = os.open in os.supports_dir_fd and os.mkdir in os.supports_dir_fd and os.replace in os.supports_dir_fd
_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_BINARY = getattr(os, "O_BINARY", 0)


def temp_name(name: str, token: str) -> str:
    """The temporary file an output named `name` is written to, before its rename. At most
    48 characters of the name: with the token and the suffix it stays within 255 bytes
    even at 4 bytes a character."""
    return f".{name[:48]}.{token}.part"


def new_token() -> str:
    return secrets.token_hex(6)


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


def patchable(dst: BinaryIO) -> bool:
    """Whether `dst` is a regular file (or one in memory), whose header can be written last."""
    try:
        regular = stat.S_ISREG(os.fstat(dst.fileno()).st_mode)
    except (OSError, ValueError, AttributeError):
        regular = True
    return regular and dst.seekable()


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


class Folder:
    """One folder: a descriptor (POSIX) or a path, and its name for messages."""

    def __init__(self, fd: int | None, path: str) -> None:
        self.fd = fd
        self.path = path

    @classmethod
    def open(cls, path: str) -> Folder:
        """The folder at `path`, reached as named (links in it followed: the user's own path)."""
        if not _AT:
            return cls(None, path)
        try:
            return cls(os.open(path or ".", os.O_RDONLY | _DIRECTORY | _CLOEXEC), path)
        except OSError as e:
            raise ConversionError(f"cannot open {path}: {e.strerror}") from None

    def at(self, name: str) -> tuple[str, int | None]:
        """`name` in this folder, as a path and a dir_fd for the os functions."""
        return (name, self.fd) if self.fd is not None else (os.path.join(self.path, name), None)

    def lstat(self, name: str) -> os.stat_result | None:
        """The entry `name` itself (a link is not followed), None if there is none."""
        where, fd = self.at(name)
        try:
            return os.stat(where, dir_fd=fd, follow_symlinks=False)
        except FileNotFoundError:
            return None

    def open_read(self, name: str) -> BinaryIO:
        """The regular file `name`, opened for reading without following a link."""
        where, fd = self.at(name)
        return open(os.open(where, os.O_RDONLY | _NOFOLLOW | _CLOEXEC | _BINARY, dir_fd=fd), "rb")

    def unlink(self, name: str) -> None:
        where, fd = self.at(name)
        try:
            os.unlink(where, dir_fd=fd)
        except FileNotFoundError:
            pass

    def _ours(self, name: str, ours: os.stat_result) -> bool:
        """Whether the entry `name` itself is the file `ours` describes."""
        st = self.lstat(name)
        return st is not None and _same_file(st, ours)

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def write(
        self,
        name: str,
        fill: Fill,
        *,
        force: bool,
        shown: str | None = None,
        token: str | None = None,
        source_mode: int | None = None,
        input_id: tuple[int, int] | None = None,
        mtime_ns: int | None = None,
        sync: bool = False,
        before_rename: Callable[[], None] = lambda: None,
    ) -> None:
        """Fills temp_name(name, token) in this folder and renames it over `name` (`shown`
        in messages). An existing output keeps its mode and, where allowed, its owner,
        never wider than the input's mode (`source_mode`) lets others read; an existing
        output that is the input (`input_id`: its device and inode) is refused. Its
        modification time becomes `mtime_ns` if given. With `sync`, the data reaches the
        disk before the rename."""
        shown = shown or os.path.join(self.path, name)
        st = self.lstat(name)
        regular = st is not None and stat.S_ISREG(st.st_mode)
        if st is not None:
            if stat.S_ISDIR(st.st_mode):
                raise ConversionError(f"cannot write {shown}: it is a directory")
            if not regular and not stat.S_ISLNK(st.st_mode):
                raise ConversionError(f"cannot write {shown}: it is not a regular file")
            if input_id is not None and (st.st_dev, st.st_ino) == input_id:
                raise ConversionError(f"cannot write {shown}: it is the input itself")
            if regular and not force and (st.st_mode & 0o222 == 0 or not self._writable(name)):
                raise ConversionError(f"{shown} is read-only; --force replaces it")
        mode = stat.S_IMODE(st.st_mode) & 0o777 if st is not None and regular else new_file_mode()
        mode = no_wider_than(mode, source_mode)
        temp = temp_name(name, token or new_token())
        where, fd = self.at(temp)
        flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _CLOEXEC | _BINARY
        ours: os.stat_result | None = None  # the file this run created
        try:
            with signals_held():  # no signal between creating the file and knowing it
                try:
                    handle = os.open(where, flags, 0o600, dir_fd=fd)
                except OSError as e:
                    raise ConversionError(f"cannot write {shown}: {e.strerror}") from None
                ours = os.fstat(handle)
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
                        os.fchmod(f.fileno(), mode)  # 0600 from the creation would outlive the rename
                    if mtime_ns is not None and os.utime in os.supports_fd:
                        os.utime(f.fileno(), ns=(mtime_ns, mtime_ns))
                    if sync:
                        os.fsync(f.fileno())
            except OSError as e:
                if e.errno not in NO_ROOM:
                    raise
                raise ConversionError(f"cannot write {shown}: {e.strerror}") from None
            if os.name != "posix":
                os.chmod(where, mode)  # Windows has no fchmod, and a mode there is the read-only bit
                if mtime_ns is not None:
                    os.utime(where, ns=(mtime_ns, mtime_ns))
            before_rename()
            if not self._ours(temp, ours):
                temp_shown = os.path.join(os.path.dirname(shown), temp)
                raise ConversionError(
                    f"cannot write {shown}: {temp_shown} was replaced during the run; {shown} is as it was"
                )
            try:
                if fd is not None:
                    os.replace(temp, name, src_dir_fd=fd, dst_dir_fd=fd)
                else:
                    os.replace(where, os.path.join(self.path, name))
            except OSError as e:
                raise ConversionError(f"cannot write {shown}: {e.strerror}") from None
            created, ours = ours, None
            if not self._ours(name, created):
                raise ConversionError(f"{shown} was replaced by another file as this run renamed its output")
        finally:
            if ours is not None and self._ours(temp, ours):
                self.unlink(temp)

    def _writable(self, name: str) -> bool:
        where, fd = self.at(name)
        try:
            return os.access(where, os.W_OK, dir_fd=fd)
        except (OSError, NotImplementedError):
            return True


class OutputDir:
    """OUT_DIR of a directory run. OUT_DIR itself is reached as the user named it; below it
    no link is followed."""

    def __init__(self, root: str) -> None:
        self.root = root

    def folder(self, relative: str, create: bool) -> Folder | None:
        """The folder at `relative` (os.sep between its parts, "" for OUT_DIR), made with
        every folder above it if `create`; None if it is missing and not to be made."""
        parts = [p for p in relative.split(os.sep) if p]
        folder = Folder.open(self.root)
        try:
            for part in parts:
                inner = self._enter(folder, part, create)
                folder.close()
                if inner is None:
                    return None
                folder = inner
        except BaseException:
            folder.close()
            raise
        return folder

    @staticmethod
    def _enter(folder: Folder, part: str, create: bool) -> Folder | None:
        path = os.path.join(folder.path, part)
        where, fd = folder.at(part)
        st = folder.lstat(part)
        if st is not None and stat.S_ISLNK(st.st_mode):
            raise ConversionError(f"cannot make {path}: it is a link, which is not followed in OUT_DIR")
        if st is None:
            if not create:
                return None
            try:
                os.mkdir(where, dir_fd=fd)
            except FileExistsError:
                pass
            except OSError as e:
                raise ConversionError(f"cannot make {path}: {e.strerror}") from None
        if fd is None:
            if not os.path.isdir(where) or os.path.islink(where):
                raise ConversionError(f"cannot make {path}: it is not a directory")
            return Folder(None, path)
        try:
            return Folder(os.open(part, os.O_RDONLY | _DIRECTORY | _NOFOLLOW | _CLOEXEC, dir_fd=fd), path)
        except OSError as e:
            if e.errno in (errno.ELOOP, errno.ENOTDIR):
                link = folder.lstat(part)
                if link is not None and stat.S_ISLNK(link.st_mode):
                    raise ConversionError(f"cannot make {path}: it is a link, which is not followed in OUT_DIR") from None
                raise ConversionError(f"cannot make {path}: it is not a directory") from None
            raise ConversionError(f"cannot open {path}: {e.strerror}") from None

    def remove_temp(self, relative_output: str, token: str) -> None:
        """Removes the temporary file of `relative_output` that a killed worker left."""
        head, name = os.path.split(relative_output)
        try:
            folder = self.folder(head, create=False)
        except (ConversionError, OSError):
            return
        if folder is not None:
            try:
                folder.unlink(temp_name(name, token))
            except OSError:
                pass
            finally:
                folder.close()


def write_file(path: str, fill: Fill, force: bool, sync: bool = True, source_mode: int | None = None) -> None:
    """Fills a temporary file beside `path` (beside its target, if it is a symlink), then
    renames it over that, through Folder.write. A device or FIFO is written into, never
    replaced. No mode is wider than the input's (`source_mode`) lets others read."""
    try:
        st: os.stat_result | None = os.stat(path)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise ConversionError(f"cannot write {path}: {e.strerror}") from None
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise ConversionError(f"cannot write {path}: it is a directory")
    if st is not None and not stat.S_ISREG(st.st_mode):
        _write_into(path, st, fill)
        return
    target = os.path.realpath(path) if os.path.islink(path) else path
    directory, name = os.path.split(os.path.abspath(target))
    folder = Folder.open(directory)
    try:
        folder.write(name, fill, force=force, shown=path, source_mode=source_mode, sync=sync)
    finally:
        folder.close()


def _write_into(path: str, st: os.stat_result, fill: Fill) -> None:
    """Writes into the device or FIFO `st` describes, reached through `path`. Opened
    without creating or truncating anything, and written only if it is still that file:
    a path swapped for a link to someone's file meanwhile finds it as it was."""
    flags = os.O_WRONLY | getattr(os, "O_NOCTTY", 0) | _BINARY
    try:
        with open(os.open(path, flags), "wb") as out:
            if os.name == "posix" and not _same_file(os.fstat(out.fileno()), st):
                raise ConversionError(f"cannot write {path}: it was replaced as it was opened")
            if out.isatty():
                raise ConversionError(TERMINAL_OUT)
            write_stream(fill, out)
    except BrokenPipeError:
        raise  # the reader went away: main ends the run the way filters end
    except OSError as e:
        raise ConversionError(f"cannot write {path}: {e.strerror}") from None


def write_stream(fill: Fill, out: BinaryIO) -> None:
    """Converts into `out` as the output is made, when it is a pipe, a FIFO or a device
    (a failed run has then written part). A regular file, which standard output may be,
    is filled from an anonymous temporary file at the end, so a failed run writes nothing
    into it and a file open for appending gets its header right."""
    if not patchable(out):
        fill(out)
        out.flush()
        return
    with tempfile.TemporaryFile() as f:
        fill(f)
        f.seek(0)
        shutil.copyfileobj(f, out)
    out.flush()
