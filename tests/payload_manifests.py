#!/usr/bin/env python3
"""The payload packer refuses an extension whose manifest would not show its panel in Illustrator, and
packs one that would. Each row changes the shipped manifest in one way.
    tests/payload_manifests.py MAKE_PAYLOAD SHIPPED_MANIFEST
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL, SHIPPED = sys.argv[1:3]
with open(SHIPPED, encoding="utf-8") as f:
    MANIFEST = f.read()
PAGE = "./html/index.html"
HOST = '<Host Name="ILST" Version="[20.0,99.9]"/>'
DISPATCH_ID = '<Extension Id="com.tavrel.plugins8801.panel">\n      <DispatchInfo>'
OWN_HOSTS = '<Extension Id="com.tavrel.plugins8801.panel">\n      <HostList><Host Name="{}"/></HostList>\n      <DispatchInfo>'


def edited(old, new):
    if old not in MANIFEST:
        raise AssertionError(f"the shipped manifest no longer holds {old!r}")
    return MANIFEST.replace(old, new)


# (row, manifest text or None for no file, what the refusal names; None: packed)
ROWS = [
    ("shipped", MANIFEST, None),
    ("not well-formed", MANIFEST[: len(MANIFEST) // 2], "not well-formed XML"),
    ("other root", "<Manifest/>", "not ExtensionManifest"),
    ("no manifest", None, "no CSXS/manifest.xml"),
    ("no bundle id", edited(' ExtensionBundleId="com.tavrel.plugins8801"', ""), "no ExtensionBundleId"),
    ("empty ExtensionList",
     edited('<Extension Id="com.tavrel.plugins8801.panel" Version="1.0.0"/>', ""), "declares no extension"),
    ("dispatch for another id", edited(DISPATCH_ID, DISPATCH_ID.replace(".panel", ".other")),
     "has no DispatchInfoList entry"),
    ("no MainPath", edited(f"<MainPath>{PAGE}</MainPath>", ""), "has no MainPath"),
    ("empty MainPath", edited(f"<MainPath>{PAGE}</MainPath>", "<MainPath> </MainPath>"), "has no MainPath"),
    ("MainPath to no file", edited(PAGE, "./html/main.html"), "is no file of the extension"),
    ("MainPath not relative", edited(PAGE, "html/index.html"), "is no file of the extension"),
    ("MainPath localised", edited(PAGE, "%MAIN_PAGE"), None),
    ("Photoshop only", edited(HOST, HOST.replace("ILST", "PHXS")), "names no Host ILST"),
    ("no HostList", edited(HOST, ""), "names no Host ILST"),
    ("own HostList without Illustrator", edited(DISPATCH_ID, OWN_HOSTS.format("PHXS")), "names no Host ILST"),
    ("own HostList with Illustrator",
     edited(HOST, HOST.replace("ILST", "PHXS")).replace(DISPATCH_ID, OWN_HOSTS.format("ILST")), None),
    ("empty CEFCommandLine", edited("<ScriptPath>", "<CEFCommandLine/>\n          <ScriptPath>"),
     "empty CEFCommandLine"),
    ("CEFCommandLine with a parameter",
     edited("</Resources>", "  <CEFCommandLine><Parameter>--enable-nodejs</Parameter></CEFCommandLine>\n        </Resources>"),
     None),
]


class PayloadManifests(unittest.TestCase):
    def test_rows(self):
        for row, manifest, refusal in ROWS:
            with self.subTest(row), tempfile.TemporaryDirectory() as scratch:
                extension = os.path.join(scratch, "Install", "Install", "TavrelPlugins8801")
                os.makedirs(os.path.join(extension, "CSXS"))
                os.makedirs(os.path.join(extension, "html"))
                with open(os.path.join(extension, "html", "index.html"), "w") as f:
                    f.write("<html></html>")
                if manifest is not None:
                    with open(os.path.join(extension, "CSXS", "manifest.xml"), "w", encoding="utf-8") as f:
                        f.write(manifest)
                archive = os.path.join(scratch, "Install.zip")
                run = subprocess.run([sys.executable, TOOL, os.path.join(scratch, "Install"), archive],
                                     capture_output=True, text=True)
                if refusal is None:
                    self.assertEqual(run.returncode, 0, run.stderr)
                    self.assertTrue(os.path.isfile(archive))
                else:
                    self.assertNotEqual(run.returncode, 0, "packed")
                    self.assertIn(refusal, run.stderr)
                    self.assertFalse(os.path.exists(archive), "an archive was written")

    def test_package_without_extension(self):
        with tempfile.TemporaryDirectory() as scratch:
            os.makedirs(os.path.join(scratch, "Install", "Install"))
            run = subprocess.run([sys.executable, TOOL, os.path.join(scratch, "Install"),
                                  os.path.join(scratch, "Install.zip")], capture_output=True, text=True)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("no extension folder", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
