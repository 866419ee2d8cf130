"""Small objects shared by several test modules."""


class Index:
    """An integer by way of __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class LyingSequence:
    """Claims a huge length; yields two pairs."""

    def __len__(self):
        return 10**15

    def __getitem__(self, i):
        if i < 2:
            return (44100, 48000)
        raise IndexError(i)
