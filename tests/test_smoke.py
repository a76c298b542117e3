import tarvesk


def test_package_exports_weftchannel():
    assert tarvesk.weftchannel.__name__ == "tarvesk.weftchannel"
