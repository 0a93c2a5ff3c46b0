"""Stand-in for the host application's code tables."""

# KVDT gender letter (field 3110) -> gender number; "U" is looked up when the field is missing.
gender_matrix = {"U": 0, "M": 1, "W": 2, "D": 3, "X": 4}

# Insurer numbers (IK) of payers whose cases count as SKT ("sonstige Kostenträger").
skt_indicating_iknr = {100027822, 102171012, 103609999, 108035612}

# adt_code values billed as HZV (hausarztzentrierte Versorgung).
HZV_types = {3, 4}
