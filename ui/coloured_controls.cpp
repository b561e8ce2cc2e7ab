#include "coloured_controls.h"

namespace {
const COLORREF kDarkBlue = RGB(35, 15, 130);
const COLORREF kLightBlue = RGB(150, 150, 255);
const COLORREF kWhite = RGB(255, 255, 255);

HBRUSH PaintWith(CDC* dc, COLORREF text, COLORREF background, const CBrush& brush) {
    dc->SetTextColor(text);
    dc->SetBkColor(background);
    return brush;
}
} // namespace

BEGIN_MESSAGE_MAP(CLabelEdit, CEdit)
ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

CLabelEdit::CLabelEdit() : m_bkColor(kDarkBlue), m_textColor(kWhite) {
    m_brush.CreateSolidBrush(m_bkColor);
}

CLabelEdit::~CLabelEdit() {
    m_brush.DeleteObject();
}

HBRUSH CLabelEdit::CtlColor(CDC* pDC, UINT) {
    return PaintWith(pDC, m_textColor, m_bkColor, m_brush);
}

BEGIN_MESSAGE_MAP(CChoiceButton, CButton)
ON_WM_CTLCOLOR_REFLECT()
END_MESSAGE_MAP()

CChoiceButton::CChoiceButton() : m_bkColor(kWhite), m_textColor(kLightBlue) {
    m_brush.CreateSolidBrush(m_bkColor);
}

CChoiceButton::~CChoiceButton() {
    m_brush.DeleteObject();
}

HBRUSH CChoiceButton::CtlColor(CDC* pDC, UINT) {
    return PaintWith(pDC, m_textColor, m_bkColor, m_brush);
}
