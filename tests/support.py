"""Small objects shared by several test modules."""


class Index:
    """An integer by way of __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value
