"""Native modules of tarvesk: the system module vantrel and the CTP binding modules."""
