# Test fragment: filled in by its owner.
