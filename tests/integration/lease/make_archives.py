#!/usr/bin/python3
"""Builds the archives of the upload tests into the folder given as the first argument."""
import io
import os
import stat
import sys
import tarfile
import zipfile

out = sys.argv[1]
escape_abs = sys.argv[2]  # an absolute path that a hostile archive tries to write

PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key>   
  <string>
     {id}  </string>
</dict></plist>
"""


def zip_with(name, entries, links=()):
    with zipfile.ZipFile(os.path.join(out, name), "w") as archive:
        for path, data in entries:
            archive.writestr(path, data)
        for path, target in links:
            info = zipfile.ZipInfo(path)
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            archive.writestr(info, target)


def tar_with(name, entries, links=()):
    with tarfile.open(os.path.join(out, name), "w:gz") as archive:
        for path, data in entries:
            info = tarfile.TarInfo(path)
            info.size = len(data)
            archive.addfile(info, io.BytesIO(data.encode()))
        for path, target in links:
            info = tarfile.TarInfo(path)
            info.type = tarfile.SYMTYPE
            info.linkname = target
            archive.addfile(info)


zip_with("app.zip", [("Payload/My.app/Info.plist", PLIST.format(id="com.example.my-app")), ("Payload/My.app/bin", "x")])
# Stored, not compressed, and several megabytes that are not a whole number of write pieces: every
# byte must reach the disk in order for the checksums to hold.
zip_with("big.zip", [("Payload/Big.app/Info.plist", PLIST.format(id="com.example.big")),
                     ("Payload/Big.app/payload.bin", os.urandom(3 * 1024 * 1024 + 12345))])
zip_with("noid.zip", [("Payload/Plain.app/bin", "x")])
zip_with("badid.zip", [("Payload/Bad.app/Info.plist", PLIST.format(id="evil;rm -rf /"))])
zip_with("nested.zip", [("A.app/Info.plist", PLIST.format(id="com.a")), ("A.app/B.app/Info.plist", PLIST.format(id="com.b"))])
zip_with("fileapp.zip", [("Fake.app", "not a directory"), ("dir/My.APP/bin", "x")])
tar_with("app.tar.gz", [("Demo.app/Info.plist", PLIST.format(id="com.example.demo"))])
tar_with("hostile.tar.gz",
         [("../escape-tar.txt", "x"), (escape_abs + "-tar", "x")],
         links=[("Evil.app", "/"), ("loop", "."), ("up", "..")])
zip_with("hostile.zip",
         [("../escape-zip.txt", "x"), (escape_abs + "-zip", "x")],
         links=[("Link.app", "/"), ("loop", ".")])
tar_with("linkthrough.tar.gz", [("out/escape-through-link.txt", "x")], links=[])
with open(os.path.join(out, "broken.tgz"), "wb") as broken:
    broken.write(b"this is not gzip")
