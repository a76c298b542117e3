"""Back-test driver: recorded quotes and replay steps for TraderBackTestApi and MdBackTestApi."""


class BackTest:
    """The back-test driver object a strategy hands to the back-test sessions."""

    # Empty until the back-test driver is built: the back-test sessions will fill it in.
