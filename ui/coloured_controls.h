#pragma once
#include "../framework/controls.h"
#include "../framework/gdi.h"

// A caption field: white text on dark blue, answered through the reflected
// control-colour message so the window itself has no colour code.
class CLabelEdit : public CEdit {
public:
    CLabelEdit();
    ~CLabelEdit() override;

protected:
    HBRUSH CtlColor(CDC* pDC, UINT nCtlColor);

    COLORREF m_bkColor;
    COLORREF m_textColor;
    CBrush m_brush;

    DECLARE_MESSAGE_MAP()
};

// A viewer choice: light blue text on white.
class CChoiceButton : public CButton {
public:
    CChoiceButton();
    ~CChoiceButton() override;

protected:
    HBRUSH CtlColor(CDC* pDC, UINT nCtlColor);

    COLORREF m_bkColor;
    COLORREF m_textColor;
    CBrush m_brush;

    DECLARE_MESSAGE_MAP()
};
